// Housekeeping: kiln-send's two helper threads. One calls `tick` to write out
// log lines and redraw the progress line while the main thread waits: soon
// after wake() (lines that come in a burst are written together, at most one
// write per 100 ms), and every `redraw` when a progress line is shown. It
// sleeps in between, however long a worker takes. The other, on POSIX, calls
// `on_signal` at once when SIGTERM, SIGINT or SIGHUP arrives (unless kiln-send
// was started ignoring it, as under nohup); it does nothing else, so that a
// tick stuck in a write to a full standard error cannot keep kiln-send from
// stopping. Those signals are blocked in every thread and taken with
// sigwaitinfo, so nothing runs in a signal handler: on_signal may lock, kill
// and wait. It does not return (it ends the process).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "pictor_kiln/protocol/thread_annotations.hpp"

namespace kiln::send {

// Blocks the termination signals in the calling thread, and so in every
// thread it starts later. Call it before any thread is started; the workers
// are started with no blocked signals.
void block_termination_signals();

class Housekeeping {
 public:
  Housekeeping(std::function<void()> tick, std::optional<std::chrono::milliseconds> redraw,
               std::function<void(int signal)> on_signal);
  // Stops the threads; a termination signal that arrives later stays blocked.
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // Something waits to be written: tick soon. Thread-safe and quick.
  void wake() KILN_EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;

  void keep_ticking();
  // Waits until the next tick is due: woken, or at `redraw` when there is
  // one, and no sooner than `earliest`. False when stopping instead.
  bool wait_for_tick(Clock::time_point earliest, std::optional<Clock::time_point> redraw)
      KILN_EXCLUDES(mutex_);
  void watch_signals();
  void stop_threads() KILN_EXCLUDES(mutex_);

  std::function<void()> tick_;
  const std::optional<std::chrono::milliseconds> redraw_;
  std::function<void(int)> on_signal_;
  kiln::Mutex mutex_;
  std::condition_variable wake_;
  bool woken_ KILN_GUARDED_BY(mutex_) = false;
  bool stopping_ KILN_GUARDED_BY(mutex_) = false;
  // For the signal watch, which reads it without the mutex after its
  // wake-up signal.
  std::atomic<bool> signal_watch_stopping_{false};
  int wake_signal_ = 0;  // what ends the signal watch's wait; 0: it does not wait
  std::thread ticker_;
  std::thread signal_watch_;
};

// Kills the process group of each of this process's children that leads
// its own, as every worker does: what the workers started goes with them.
// On Linux (read from /proc); elsewhere nothing, and the pool ends them.
void kill_child_process_groups();

}  // namespace kiln::send
