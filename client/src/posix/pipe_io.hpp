// Single non-blocking reads and writes on the pipes to a child.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "child_process.hpp"

namespace pictor_kiln::detail {

// Appends what one read() into `scratch` (`scratch_size` bytes, left as the
// read leaves them: never cleared) delivers to `out`.
IoOutcome read_some(int fd, char* scratch, std::size_t scratch_size, std::string& out);

// One write() of as much of `bytes` as the pipe takes. A closed reading end is
// reported as Closed and never raises SIGPIPE, which would end this process.
IoOutcome write_some(int fd, std::string_view bytes);

// Blocks SIGPIPE on the calling thread for the rest of its life, so that its
// writes need no guard of their own (see write_some).
void block_sigpipe_on_this_thread();

}  // namespace pictor_kiln::detail
