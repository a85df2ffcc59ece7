// Where kiln-send finds the worker it starts by default, and whether the
// worker it is to start is there. Paths are UTF-8, as everywhere in kiln-send.
#pragma once

#include <optional>
#include <string>

namespace kiln::send {

// The worker beside kiln-send's own executable, as in the build tree, or
// else where an installation puts it.
std::string default_worker_path(const char* argv0);

// Whether `program` names a file by its path, rather than a name to look up
// in PATH (on Windows: where CreateProcessW looks).
bool names_a_path(const std::string& program);

// Why the worker at `path` cannot be started, in the system's words, or
// nothing when it is there to try.
std::optional<std::string> why_worker_cannot_start(const std::string& path);

}  // namespace kiln::send
