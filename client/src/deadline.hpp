// Deadline: the point in time by which a wait on the worker must be over.
#pragma once

#include <chrono>

namespace pictor_kiln::detail {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline after(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }

  bool passed() const { return Clock::now() >= when_; }

  // Milliseconds left, rounded up so that a wait never ends just short of the
  // deadline; 0 once it has passed. Suits poll()'s time-out argument.
  int poll_timeout() const {
    const auto left = when_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > kMaxPollMs ? kMaxPollMs : static_cast<int>(ms);
  }

 private:
  static constexpr long long kMaxPollMs = 1'000'000'000;
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace pictor_kiln::detail
