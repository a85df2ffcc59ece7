// Requests and replies as Python dicts in the protobuf JSON mapping, and a
// request's error as the tuple pictor_kiln._errors turns into an exception.
//
// The request dict comes checked and complete from pictor_kiln._requests
// (every field present under its schema name); the reply dict is what
// kiln-send prints, parsed, but for bytes fields, which are bytes: every
// scalar field shown, a message field only when set, floats as their
// shortest text reads back.
// Both run with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pictor_kiln/messages.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::python {

Request request_from_plain(const pybind11::dict& plain);

pybind11::dict response_to_dict(const Response& response);

// A worker's bytes as text, whatever they hold: a byte that is not UTF-8
// becomes U+FFFD.
pybind11::str text_of(const std::string& bytes);

// (kind, message, exit status as subprocess gives it, last log lines).
pybind11::tuple error_tuple(const WorkerError& error);

}  // namespace pictor_kiln::python
