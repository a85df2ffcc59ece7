// RestartSchedule: how long a slot waits before starting a fresh worker.
//
// A worker that had answered a request is replaced at once: its loss says
// something about a request, not about the workers. Each worker in a row that
// failed without answering (could not start, never greeted, died on its
// first request) doubles the pause, from the first delay up to the maximum,
// so that a broken installation is not restarted in a tight loop. A worker
// that answers resets the count.
#pragma once

#include <algorithm>
#include <chrono>

namespace pictor_kiln::detail {

class RestartSchedule {
 public:
  RestartSchedule(std::chrono::milliseconds first_delay, std::chrono::milliseconds max_delay)
      : first_(first_delay), max_(max_delay) {}

  // A worker answered a request.
  void answered() { failures_in_row_ = 0; }

  // A worker was lost; `had_answered` says whether it answered any request.
  // Returns the pause before the next start.
  std::chrono::milliseconds pause_after_loss(bool had_answered) {
    if (had_answered) {
      failures_in_row_ = 0;
      return std::chrono::milliseconds::zero();
    }
    if (failures_in_row_ < 64) ++failures_in_row_;
    // Doubled step by step, so that a long run of failures cannot overflow.
    std::chrono::milliseconds pause = first_;
    for (int i = 1; i < failures_in_row_ && pause < max_ && pause.count() > 0; ++i) {
      pause = pause > max_ / 2 ? max_ : pause * 2;
    }
    return std::min(pause, max_);
  }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds max_;
  int failures_in_row_ = 0;
};

}  // namespace pictor_kiln::detail
