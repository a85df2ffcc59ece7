// EndOfInputLine: keeps back the line a worker writes when its input ends
// (Error: IO(Kind(UnexpectedEof))) where its input was closed on purpose:
// by kiln-send at the end of a run, or by the pool to replace a worker that
// has served its number of requests or idled out. There it is how a worker
// ends as it should, and shown it looks like a failure. Held back only as
// that worker's last line: another line of the same worker shows it too, and
// at any other time it shows as every other line does.
#pragma once

#include <cstddef>
#include <cstdint>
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
      : slots_(workers), pass_on_(std::move(pass_on)) {}

  // One line of the worker `pid` in `slot` (thread-safe).
  void line(std::size_t slot, std::int64_t pid, std::string_view text) KILN_EXCLUDES(mutex_);
  // kiln-send is about to close the workers' input: from now on the line is
  // a worker's expected last word. What is held when the run ends is dropped.
  void inputs_closing() KILN_EXCLUDES(mutex_);
  // The pool is about to close the input of the worker `pid` in `slot` to
  // replace it: the line is that worker's expected last word.
  void input_closing(std::size_t slot, std::int64_t pid) KILN_EXCLUDES(mutex_);

 private:
  struct Slot {
    std::int64_t retiring_pid = 0;  // the worker whose input the pool closes, or 0
    std::int64_t held_pid = 0;      // whose line is held back, or 0
  };
  Slot& slot_at(std::size_t slot) KILN_REQUIRES(mutex_);

  kiln::Mutex mutex_;
  bool closing_ KILN_GUARDED_BY(mutex_) = false;
  std::vector<Slot> slots_ KILN_GUARDED_BY(mutex_);
  std::function<void(std::string_view)> pass_on_;
};

}  // namespace kiln::send
