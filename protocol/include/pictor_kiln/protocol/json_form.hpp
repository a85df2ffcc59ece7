// The protobuf JSON mapping of the messages, as libprotobuf's JSON reader and
// printer have it, from the field tables (message_fields.hpp): what kiln-send
// reads and prints.
//
// The reader takes strict JSON (RFC 8259) holding one Request: field names
// as in the schema (flip_mode) or in lowerCamelCase (flipMode), unknown
// fields refused; numbers as numbers or as strings ("12", "1.5", "NaN",
// "Infinity", "-Infinity"); null for a field left as it is. A field named
// twice is read twice, as libprotobuf does: the later value wins, a message
// is merged, a repeated field grows. Where libprotobuf's reader is laxer than
// JSON it is not followed: single quotes, unquoted keys, trailing commas,
// unknown escapes, raw control characters and numbers such as "1." or "-.5"
// are refused here; so is a list inside a repeated field's list. Nesting is
// bounded by the schema, whatever the input.
//
// The printer writes one line with every scalar field shown, a message field
// only when set, names as in the schema, floats as json_float_text writes
// them, bytes in base64: byte for byte libprotobuf's output with
// always_print_primitive_fields and preserve_proto_field_names.
#pragma once

#include <string>
#include <string_view>

#include "pictor_kiln/protocol/aborting_result.hpp"
#include "pictor_kiln/protocol/messages.hpp"

namespace kiln {

// The error names the field, as "request field transformation.flip_mode:
// invalid value 1.5 for a int32", or the place in the text that is not JSON.
Result<pictor_kiln::Request, std::string> request_from_json(std::string_view json);

std::string response_to_json(const pictor_kiln::Response& response);
// Appends to `out`: a caller printing many keeps one buffer.
void append_response_json(std::string& out, const pictor_kiln::Response& response);

}  // namespace kiln
