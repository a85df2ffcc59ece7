// Bounded, self-limiting spinning before a thread goes to sleep.
//
// A hand-off between the main task and a blocking thread costs a sleep and a
// wake-up when done with the system's sleep alone: 10-50 us of latency on
// another processor and several us of CPU on each side, many times the work
// handed over. A thread that expects its partner to answer within
// microseconds may therefore spin for a short time first, but only where
// that cannot take a processor from someone who needs it:
//  - never while the process may run on one processor only (the partner
//    could not run until the spin gave up);
//  - a spin that runs out without an answer (the partner was slow, or had no
//    processor to run on because more threads are ready than there are
//    processors) makes the next waits at the same place sleep at once: after
//    two failures in a row one wait, then twice as many after each further
//    failure, up to 256.
// A wait on the parent (the next request) is a place of its own, which
// spins only while the parent keeps answering within the spin: see Runtime.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiln {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether the process may run on more than one processor; looked up again
// every so many calls, since a parent may narrow it at any time.
bool spinning_can_help();

// One place where a thread waits for its partner. Not shared between threads.
class SpinWaiter {
 public:
  explicit SpinWaiter(std::chrono::nanoseconds limit) : limit_(limit) {}

  // Spins until `ready` returns true (true), or gives up (false): at once
  // when spinning is out of place, else after the limit. The caller sleeps
  // after false.
  template <class Ready>
  bool spin_until(Ready&& ready);

 private:
  bool should_spin();
  void record(bool answered);

  const std::chrono::nanoseconds limit_;
  std::uint32_t waits_to_skip_ = 0;  // sleep at once for this many more waits
  std::uint32_t failures_in_a_row_ = 0;
};

// --- implementation ---

template <class Ready>
bool SpinWaiter::spin_until(Ready&& ready) {
  if (ready()) return true;
  if (!should_spin()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  for (unsigned round = 1;; ++round) {
    if (ready()) {
      record(true);
      return true;
    }
    cpu_relax();
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) {
      const bool answered = ready();
      record(answered);
      return answered;
    }
  }
}

}  // namespace kiln
