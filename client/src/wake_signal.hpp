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
  // Never throws: when the system refuses the means to wake (no file
  // descriptor left, say), error() says why, and the signal must not be used.
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // 0 when the signal is usable, else the system's error code (os_error_text).
  int error() const { return error_; }

  void signal();
  // Waits for a signal until `until` (Clock::time_point::max(): no bound).
  void wait_until(Clock::time_point until);

  // The platform's waitable object, for ChildProcess::wait.
  struct Native;
  Native& native() { return *native_; }

 private:
  std::unique_ptr<Native> native_;
  int error_ = 0;
};

}  // namespace pictor_kiln::detail
