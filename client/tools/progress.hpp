// Progress: how far a run of kiln-send has got, for the progress line on a
// terminal. Counted by the main thread, read by the housekeeping thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kiln::send {

// How often the progress line may change.
inline constexpr std::chrono::milliseconds kProgressRedraw{250};

class Progress {
 public:
  // `total`: how many requests there are, when that is known in advance.
  explicit Progress(std::optional<std::size_t> total) : start_(Clock::now()), total_(total) {}

  void answered() { ++done_; }
  void failed() {
    ++done_;
    ++failed_;
  }
  std::size_t failures() const { return failed_; }
  double elapsed_seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

  // The line to show, at most four times a second; empty between:
  // "kiln-send: 120/400 done, 0 failed, 352/s, 0:03".
  std::string line_if_due();

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start_;
  const std::optional<std::size_t> total_;
  Clock::time_point last_shown_{};  // only line_if_due() touches it
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> failed_{0};
};

}  // namespace kiln::send
