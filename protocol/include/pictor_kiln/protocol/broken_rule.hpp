// The stop for a broken rule of the program itself, such as reading the
// value of a Result that holds an error: a bug, not a failure of the work.
//
// It writes its message to standard error and aborts, in every build type.
// It does not go through the worker's abnormal stop, which lives in a layer
// above this one and unwinds to a diagnosed exit: a bug has no diagnosis to
// give and nothing is safe to run on the way out, while an abort leaves the
// state where the bug left it for a core dump or a debugger.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kiln {

[[noreturn]] inline void stop_on_broken_rule(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kiln
