// The protobuf JSON mapping of the worker's messages, for kiln-send and the
// tests. It goes through libprotobuf's own JSON code, which the client
// library does not link.
#pragma once

#include <string>
#include <string_view>

#include "pictor_kiln/messages.hpp"
#include "pictor_kiln/result.hpp"

namespace pictor_kiln {

// Parses one Request from JSON. Field names may be given as in the schema
// (flip_mode) or in lowerCamelCase (flipMode); unknown fields are refused.
// The error is the parser's one-line message.
Result<Request, std::string> request_from_json(std::string_view json);

// One line of JSON with every field shown, named as in the schema.
std::string response_to_json(const Response& response);

}  // namespace pictor_kiln
