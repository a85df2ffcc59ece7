// The one-line text forms of the request messages and the two wire error
// records, as they appear in log lines and abnormal-stop diagnostics:
//
//   Request { url: "", transformation: None }
//   Transformation { effects: [Effect, Effect], position: 1.5, rotation: 90.0,
//     insets_top: 0.0, insets_left: 0.0, insets_right: 0.0, insets_bottom: 0.0,
//     flip_mode: -1 }   (on one line)
//   DecodeError { description: "buffer underflow", stack: [("Request", "url")] }
//   EncodeError { required: 4, remaining: 3 }
//
// Records are "Name { field: value, ... }" in declaration order, a record
// without fields is its bare name, optionals are None or Some(...), lists are
// [a, b], texts are quoted. Nothing is shortened.
#pragma once

#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"
#include "text/text_buffer.hpp"

namespace kiln {

void append_text(TextBuffer& out, const Request& request);
void append_text(TextBuffer& out, const Transformation& transformation);
void append_text(TextBuffer& out, Effect effect);
void append_text(TextBuffer& out, const DecodeError& error);
void append_text(TextBuffer& out, const EncodeError& error);

}  // namespace kiln
