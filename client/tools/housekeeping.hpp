// Housekeeping: kiln-send's two helper threads. One calls `tick` every
// 100 ms (to write out log lines and redraw the progress line while the main
// thread waits). The other, on POSIX, calls `on_signal` at once when SIGTERM,
// SIGINT or SIGHUP arrives (unless kiln-send was started ignoring it, as
// under nohup); it does nothing else, so that a tick stuck in a
// write to a full standard error cannot keep kiln-send from stopping. Those
// signals are blocked in every thread and taken with sigtimedwait, so nothing
// runs in a signal handler: on_signal may lock, kill and wait. It does not
// return (it ends the process).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kiln_send {

// Blocks the termination signals in the calling thread, and so in every
// thread it starts later. Call it before any thread is started; the workers
// are started with no blocked signals.
void block_termination_signals();

class Housekeeping {
 public:
  Housekeeping(std::function<void()> tick, std::function<void(int signal)> on_signal);
  // Stops the threads; a termination signal that arrives later stays blocked.
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

 private:
  void keep_ticking();
  void watch_signals();

  std::function<void()> tick_;
  std::function<void(int)> on_signal_;
  std::atomic<bool> stopping_{false};
  std::thread ticker_;
  std::thread signal_watch_;
};

// Kills the process group of each of this process's children that leads
// its own, as every worker does: what the workers started goes with them.
// On Linux (read from /proc); elsewhere nothing, and the pool ends them.
void kill_child_process_groups();

}  // namespace kiln_send
