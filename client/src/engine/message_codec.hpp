// The wire form of the messages: requests encoded for the worker's input,
// replies decoded from its output. Both follow the protobuf wire format, with
// the project's own wire code, so the library needs no libprotobuf.
#pragma once

#include <string>
#include <string_view>

#include "pictor_kiln/messages.hpp"
#include "pictor_kiln/result.hpp"

namespace pictor_kiln {

// Decodes one reply body as a Response the way libprotobuf reads one: unknown
// fields are skipped, the last value of a scalar wins, a message field given
// twice is merged, and the last member of a oneof wins. A field cut off
// by the end of the body, a known field of another wire type, or anything the
// wire format does not allow fails, with a one-line reason.
Result<Response, std::string> decode_response(std::string_view body);

}  // namespace pictor_kiln
