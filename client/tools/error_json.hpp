// The JSON object kiln-send prints in place of a reply for a request that
// failed or a line that is not a request, one line:
//   {"error":{"request":3,"line":5,"kind":"Exited","message":"...",
//             "exit_status":1,"log":["...", ...]}}
// "line" is there for requests read from standard input; "exit_status" (the
// worker's exit status, or on Windows its exit code) or "signal" (the signal
// that ended it) once the worker was reaped; "log" holds its last log lines
// when it had any. "kind" is a WorkerErrorKind name, or "InvalidRequest" for
// a line that is not a valid request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pictor_kiln/worker_error.hpp"

namespace kiln::send {

// Where a request came from: its position among the requests (from 1), and
// its line of standard input.
struct RequestPlace {
  std::size_t request = 0;
  std::optional<long> line;
};

std::string error_json(const RequestPlace& place, const pictor_kiln::WorkerError& error);
std::string invalid_request_json(const RequestPlace& place, std::string_view reason);

// `text` as a JSON string, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so that the line stays valid JSON whatever a worker logged.
std::string json_string(std::string_view text);

}  // namespace kiln::send
