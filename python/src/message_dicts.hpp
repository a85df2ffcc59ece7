// Requests and replies as Python dicts in the protobuf JSON mapping, from the
// protocol library's field tables (pictor_kiln/protocol/message_fields.hpp),
// and a request's error as the tuple pictor_kiln._errors turns into an
// exception.
//
// A request is read in one pass over the user's own dict (or any Mapping):
// names as in the schema or in lowerCamelCase, unknown names refused, the
// value forms of the JSON reader in Python's types (str, int, float, bool,
// None for a field left as it is, a list or tuple for a repeated field, and
// bytes for a bytes field). The reply dict is what kiln-send prints, parsed,
// but for bytes fields, which are bytes: every scalar field shown, a message
// field only when set, floats as the printer's text reads back.
// Both run with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pictor_kiln/messages.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::python {

// Raises ValueError("request field <path>: ...") naming the first field that
// is not right: "request field transformation.flip_mode: invalid value 1.5
// for a int32", "request field 'colour': no such field".
Request request_from_mapping(pybind11::handle request);

pybind11::dict response_to_dict(const Response& response);

// A worker's bytes as text, whatever they hold: a byte that is not UTF-8
// becomes U+FFFD.
pybind11::str text_of(const std::string& bytes);

// (kind, message, exit status as subprocess gives it, last log lines).
pybind11::tuple error_tuple(const WorkerError& error);

}  // namespace pictor_kiln::python
