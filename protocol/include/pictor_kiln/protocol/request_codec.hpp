// The request's wire form: encoded by a parent from the owning message,
// decoded by the worker into its view (see messages.hpp).
//
// Proto3: scalars have no presence, `transformation` does. Unknown fields are
// validated and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pictor_kiln/protocol/aborting_result.hpp"
#include "pictor_kiln/protocol/messages.hpp"

namespace kiln {

// The body of one request packet: byte for byte what libprotobuf writes for
// the same message (a float is left out only when all its bits are zero).
std::string encode_request(const pictor_kiln::Request& request);

// The whole request packet, the header announcing the body's length and then
// the body encode_request() gives, built in one string: what a parent writes
// to a worker, without a second string for the body.
std::string encode_request_packet(const pictor_kiln::Request& request);

// Why a body did not decode. `stack` names the fields that were being decoded
// when it failed, innermost first, as (message name, field name); both are
// static literals.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;
};

inline bool operator==(const DecodeError& a, const DecodeError& b) {
  return a.description == b.description && a.stack == b.stack;
}
inline bool operator!=(const DecodeError& a, const DecodeError& b) {
  return !(a == b);
}

// Decodes a whole packet body as one Request. Reads the body once, front to
// back, and copies nothing out of it: the url is a view into it.
Result<Request, DecodeError> decode_request(const std::uint8_t* body, std::size_t size);

}  // namespace kiln
