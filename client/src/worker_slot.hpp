// WorkerSlot: one place in a WorkerPool, with the thread that keeps a worker
// process running in it.
//
// The thread starts the worker, takes requests from the pool's queue while
// the worker has room, writes them ahead, reads the replies in the order of
// the stream and settles each request. It waits on the worker's three pipes
// and on a wake-up signal of its own (given when there is new work or the
// pool stops), with the nearest deadline as the time-out: it never spins. When the worker is lost
// it is killed with its process group, reaped, and replaced after a pause.
//
// Thread safety: wake() may be called from any thread; `load` and `hungry`
// are guarded by the pool's mutex; everything else belongs to the slot's
// thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "log_lines.hpp"
#include "pool_state.hpp"
#include "wake_signal.hpp"

namespace pictor_kiln::detail {

class WorkerSlot {
 public:
  WorkerSlot(PoolState& state, std::size_t index);
  ~WorkerSlot();  // joins the thread, if join() has not
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  void start_thread();
  // Waits for the thread to end; the pool has set `stopping` and woken it.
  void join();
  // Makes the slot's thread look at the queue and at `stopping` again.
  void wake();

  // Guarded by the pool's mutex.
  std::size_t load = 0;  // requests the worker holds
  bool hungry = false;   // waiting for work: to be woken by submit()

 private:
  struct Held {
    std::shared_ptr<Job> job;
    bool past_due = false;  // its deadline passed while others were ahead of it
  };

  void run();
  void start_worker();
  void take_work();
  // One wait on the pipes and what it lets through; then the replies, the
  // deadlines and the end of the stream are looked at.
  void step();
  void read_replies();
  void check_deadlines();
  Clock::time_point next_due() const;
  // Kills and reaps the worker, settles or requeues what it held, and
  // schedules its replacement.
  void lose_worker(WorkerErrorKind kind, std::string message);
  // Closes the worker's input and lets it end on its own, within the pool's
  // end time-out; then kills what is left.
  void end_worker();
  // Reads what is left on standard error, within `grace`.
  void drain_log(Clock::time_point until);

  PoolState& state_;
  const std::size_t index_;
  WakeSignal wake_;
  std::thread thread_;

  LogLines log_;
  std::optional<ChildProcess> child_;
  bool greeted_ = false;
  Clock::time_point greeting_due_;
  bool answered_ = false;  // the current worker has answered a request
  int failures_in_row_ = 0;
  Clock::time_point start_after_;
  std::string out_;
  bool out_ended_ = false;
  bool err_ended_ = false;
  std::string to_write_;
  std::size_t written_ = 0;
  std::deque<Held> held_;
  std::string err_chunk_;
};

}  // namespace pictor_kiln::detail
