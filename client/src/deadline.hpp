// Deadline: the point in time by which a wait on the worker must be over.
#pragma once

#include <chrono>

namespace pictor_kiln::detail {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `until`, rounded up so that a wait never ends just
// short of it; 0 once it has passed, -1 for Clock::time_point::max() (no
// bound). Suits the time-out arguments of poll() and WaitForMultipleObjects().
inline long long wait_milliseconds(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  constexpr long long kMaxWaitMs = 1'000'000'000;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > kMaxWaitMs ? kMaxWaitMs : ms;
}

class Deadline {
 public:
  static Deadline after(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }

  bool passed() const { return Clock::now() >= when_; }
  Clock::time_point when() const { return when_; }

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace pictor_kiln::detail
