// WakeSignal: lets any thread end another thread's wait early.
//
// A signal given while nobody waits is kept until the next wait, which then
// returns at once; several signals before a wait count as one. The waiting
// side is one thread; signal() may be called from any thread.
#pragma once

#include <memory>

#include "deadline.hpp"

namespace pictor_kiln::detail {

class WakeSignal {
 public:
  // Throws std::system_error when the system refuses the means to wake: a
  // thread that could not be woken could not be stopped either.
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void signal();
  // Waits for a signal until `until` (Clock::time_point::max(): no bound).
  void wait_until(Clock::time_point until);

  // The platform's waitable object, for ChildProcess::wait.
  struct Native;
  Native& native() { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace pictor_kiln::detail
