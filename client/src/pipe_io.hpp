// Single non-blocking reads and writes on the pipes to a worker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pictor_kiln::detail {

struct IoOutcome {
  enum class State {
    Moved,       // `count` bytes were moved (for a read, count 0 means end of stream)
    WouldBlock,  // nothing to move right now
    Closed,      // a write found the reading end closed (EPIPE)
    Failed,      // another error; `error` holds errno
  };
  State state = State::Moved;
  std::size_t count = 0;
  int error = 0;
};

// Appends what one read() delivers to `out`.
IoOutcome read_some(int fd, std::string& out);

// One write() of as much of `bytes` as the pipe takes. A closed reading end is
// reported as Closed and never raises SIGPIPE, which would end this process.
IoOutcome write_some(int fd, std::string_view bytes);

}  // namespace pictor_kiln::detail
