// kiln-send's standard streams, made safe to use before anything else runs.
#pragma once

namespace kiln::send {

// Which of the standard streams were closed when kiln-send started.
struct ClosedStandardFds {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens /dev/null on each of fds 0, 1 and 2 that is closed, so that no pipe
// or file opened later lands on one of them (log lines written to "standard
// error" would otherwise go into whatever took fd 2). Nothing on Windows,
// where the C runtime gives closed streams no descriptor to reuse.
ClosedStandardFds reserve_standard_fds();

}  // namespace kiln::send
