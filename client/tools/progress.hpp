// Progress: how far a run of kiln-send has got, for the progress line on a
// terminal. Counted by the main thread, read by the housekeeping thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace kiln_send {

class Progress {
 public:
  Progress() : start_(Clock::now()) {}

  void answered() { ++done_; }
  void failed() {
    ++done_;
    ++failed_;
  }
  std::size_t failures() const { return failed_; }

  // The line to show, at most four times a second; empty between.
  std::string line_if_due();

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start_;
  Clock::time_point last_shown_{};  // only line_if_due() touches it
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> failed_{0};
};

}  // namespace kiln_send
