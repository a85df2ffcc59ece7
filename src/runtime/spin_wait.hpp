// Bounded spinning before a thread goes to sleep.
//
// A hand-off between the main task and a blocking thread costs a sleep and a
// wake-up on each side when done with condition variables alone, which is
// many times the cost of the work handed over. A thread that expects its
// partner to answer within microseconds spins for a short, bounded time
// first, and only then sleeps. Nothing spins while the worker is idle: each
// wait spins at most once.
#pragma once

#include <chrono>

namespace kiln {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `ready` until it returns true (true) or `limit` has passed (false).
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
    cpu_relax();
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace kiln
