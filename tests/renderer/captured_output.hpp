// Test helpers for code that writes to the process's standard output.
#pragma once

#include <functional>
#include <string>

namespace kiln::testing {

// Points descriptor 1 at a temporary file while alive; everything std::cout
// and direct writes put there can then be read back.
class StdoutCapture {
 public:
  StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture();

  // Everything written to standard output since the capture began.
  std::string text() const;

 private:
  int saved_stdout_ = -1;
  int file_ = -1;
};

struct ChildOutcome {
  int exit_status = -1;  // -1 when the child was ended by a signal
  std::string out;
  std::string err;
};

// Runs `body` in a forked child with its standard output and error captured.
// The child exits with 0 when `body` returns, with the abnormal-stop status
// 101 when it stops abnormally, and with 102 on any other exception.
ChildOutcome run_in_child(const std::function<void()>& body);

}  // namespace kiln::testing
