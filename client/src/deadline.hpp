// Deadline: the point in time by which a wait on the worker must be over.
#pragma once

#include <chrono>

namespace pictor_kiln::detail {

using Clock = std::chrono::steady_clock;

// `from` + `span`, saturated: a span that would pass the clock's end (such as
// milliseconds::max()) gives Clock::time_point::max(), which every wait
// takes as no bound; a span not above zero gives `from`. Every deadline
// computed from a caller's span goes through here.
inline Clock::time_point deadline_after(Clock::time_point from, std::chrono::milliseconds span) {
  if (span <= std::chrono::milliseconds::zero()) return from;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
  if (span >= room) return Clock::time_point::max();
  return from + span;
}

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
  static Deadline after(std::chrono::milliseconds span) {
    return Deadline(deadline_after(Clock::now(), span));
  }

  bool passed() const { return Clock::now() >= when_; }
  Clock::time_point when() const { return when_; }

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace pictor_kiln::detail
