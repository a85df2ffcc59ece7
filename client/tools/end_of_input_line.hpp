// EndOfInputLine: keeps back the line a worker writes when its input ends
// (Error: IO(Kind(UnexpectedEof))) once kiln-send itself has closed the
// workers' input at the end of a run. There it is how a worker ends as it
// should, and shown it looks like a failure of a clean run. Held back only
// as a worker's last line: any line after it shows it too, and at any other
// time it shows as every other line does.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "pictor_kiln/protocol/thread_annotations.hpp"

namespace kiln::send {

class EndOfInputLine {
 public:
  // `pass_on` receives every line shown; called under a lock, one line at a
  // time.
  EndOfInputLine(std::size_t workers, std::function<void(std::string_view)> pass_on)
      : held_(workers, false), pass_on_(std::move(pass_on)) {}

  // One line of the worker in `slot` (thread-safe).
  void line(std::size_t slot, std::string_view text) KILN_EXCLUDES(mutex_);
  // kiln-send is about to close the workers' input: from now on the line is
  // a worker's expected last word. What is held when the run ends is dropped.
  void inputs_closing() KILN_EXCLUDES(mutex_);

 private:
  kiln::Mutex mutex_;
  bool closing_ KILN_GUARDED_BY(mutex_) = false;
  std::vector<bool> held_ KILN_GUARDED_BY(mutex_);  // per slot
  std::function<void(std::string_view)> pass_on_;
};

}  // namespace kiln::send
