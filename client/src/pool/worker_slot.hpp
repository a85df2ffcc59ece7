// WorkerSlot: one place in a WorkerPool, with the thread that keeps a worker
// process running in it.
//
// The thread starts the worker, takes requests from the pool's queue while
// the worker has room, writes them ahead, reads the replies in the order of
// the stream and hands each to the pool. It waits on the worker's pipes and
// on a wake-up signal of its own (given when there is new work or the pool
// stops), with the end of the working request's time limit (or of the start
// time-out) as the time-out: it never spins. When
// the worker is lost it is killed with its process group, reaped, and
// replaced after the pause its RestartSchedule gives.
//
// Thread safety: wake() may be called from any thread; the rest belongs to
// the slot's thread. What the slot shares with the pool is in PoolState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/conversation.hpp"
#include "pictor_kiln/pool_event.hpp"
#include "pool/pool_state.hpp"
#include "pool/restart_schedule.hpp"
#include "wake_signal.hpp"

namespace pictor_kiln::detail {

class WorkerSlot {
 public:
  // `wake_slot` wakes another slot of the pool by its index.
  WorkerSlot(PoolState& state, std::size_t index, std::function<void(std::size_t)> wake_slot);
  ~WorkerSlot();  // joins the thread, if join() has not
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // Starts the slot's thread. A slot that cannot get its wake-up signal or
  // its thread tells the pool so (PoolState::slot_unusable) and takes no work.
  void start_thread();
  // Waits for the thread to end; the pool has begun to stop and woken it.
  void join();
  // Makes the slot's thread look at the queue and at the pool's phase again.
  void wake();

 private:
  void run();
  void start_worker();
  void take_work();
  // One step of the conversation; then the replies, the deadlines and the
  // end of the stream are looked at.
  void step();
  void read_replies();
  void check_deadlines();
  Clock::time_point next_due() const;
  // Kills and reaps the worker, hands what it held back to the pool, and
  // schedules its replacement.
  void lose_worker(WorkerErrorKind kind, std::string message);
  // Closes the worker's input and lets it end on its own, within the pool's
  // end time-out; then kills what is left.
  void end_worker();
  // Hands a worker's log line to the pool's callbacks.
  void log_line(std::string_view line);
  // Hands an event of the current (or just lost) worker to on_event.
  void report(PoolEvent::Kind kind, std::string message = {});
  void wake_slot(std::optional<std::size_t> index) {
    if (index) wake_other_(*index);
  }

  PoolState& state_;
  const std::size_t index_;
  const std::function<void(std::size_t)> wake_other_;
  WakeSignal wake_;
  std::thread thread_;

  Conversation conversation_;
  // The current worker's process id, kept past its end for the events and
  // the last log lines that follow it.
  std::int64_t worker_pid_ = 0;
  bool greeted_ = false;
  Clock::time_point greeting_due_;
  // When the time limit of the request the worker is working on ends, as
  // PoolState last said; refreshed after every take and every step, which
  // is when it can change.
  Clock::time_point held_due_ = Clock::time_point::max();
  bool answered_ = false;  // the current worker has answered a request
  RestartSchedule restarts_;
  Clock::time_point start_after_;
};

}  // namespace pictor_kiln::detail
