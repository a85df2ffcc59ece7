// A WakeSignal on POSIX: a non-blocking pipe, readable while a signal is kept.
#pragma once

#include "launch/unique_fd.hpp"
#include "wake_signal.hpp"

namespace pictor_kiln::detail {

struct WakeSignal::Native {
  UniqueFd read_end;
  UniqueFd write_end;
  // Takes the kept signals out of the pipe (all, unless more than 256 wait).
  void consume();
};

}  // namespace pictor_kiln::detail
