// The reply's wire form: encoded by the worker, decoded by a parent, from and
// into the owning message (see messages.hpp).
//
// Proto3: scalars holding their default are left out; message fields and
// oneof members are written whenever present, even when empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/protocol/aborting_result.hpp"
#include "pictor_kiln/protocol/messages.hpp"

namespace kiln {

// An encode that did not fit: the message needs `required` bytes, the output
// buffer had room for `remaining`.
struct EncodeError {
  std::uint64_t required;
  std::uint64_t remaining;
};

inline bool operator==(const EncodeError& a, const EncodeError& b) {
  return a.required == b.required && a.remaining == b.remaining;
}
inline bool operator!=(const EncodeError& a, const EncodeError& b) {
  return !(a == b);
}

// The room a growable byte buffer has in all: the largest signed 64-bit size.
inline constexpr std::uint64_t kByteBufferCapacity = 0x7FFF'FFFF'FFFF'FFFFu;

// Appends the encoding of `response` (one message, no length prefix) to `out`,
// whose room is kByteBufferCapacity minus what it already holds. On failure
// nothing is appended. Only a buffer that already holds nearly 2^63 bytes
// lacks the room for a message that fits in memory. Floats equal to zero,
// -0.0 included, are left out.
Result<void, EncodeError> encode_response(const pictor_kiln::Response& response,
                                          std::vector<std::uint8_t>& out);

// The reply to every request: a report whose item is present and empty.
// Encodes to 0A 02 0A 00.
pictor_kiln::Response fixed_reply();

// Decodes one reply body the way libprotobuf reads one: unknown fields are
// skipped, the last value of a scalar wins, a message field given twice is
// merged, and the last member of a oneof wins. A field cut off by the end of
// its message, a known field of another wire type, or anything the wire
// format does not allow fails, with a one-line reason.
Result<pictor_kiln::Response, std::string> decode_response(std::string_view body);

// The same decode, straight into `response` (which should be empty: what it
// holds is merged with), for a caller that keeps the reply where it decodes
// it. On failure `response` holds part of the body.
Result<void, std::string> decode_response_into(std::string_view body,
                                               pictor_kiln::Response& response);

}  // namespace kiln
