// Single non-blocking reads and writes on the pipes to a child.
#pragma once

#include <string>
#include <string_view>

#include "child_process.hpp"

namespace pictor_kiln::detail {

// Appends what one read() delivers to `out`.
IoOutcome read_some(int fd, std::string& out);

// One write() of as much of `bytes` as the pipe takes. A closed reading end is
// reported as Closed and never raises SIGPIPE, which would end this process.
IoOutcome write_some(int fd, std::string_view bytes);

}  // namespace pictor_kiln::detail
