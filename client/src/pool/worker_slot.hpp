// WorkerSlot: one place in a WorkerPool, and the worker process running in it.
//
// A slot starts the worker, takes requests from the pool's queue while the
// worker has room, writes them ahead, reads the replies in the order of the
// stream and hands each to the pool. It holds no thread: its driver (see
// slot_driver.hpp) turns it when its worker's pipes have news, when it is
// woken (new work, the pool stopping) and when due() has come (the end of
// the working request's time limit, of the start time-out, or of the pause
// before a restart). When the worker is lost it is killed with its process
// group and reaped, aside (SlotHost::end_aside), and replaced after the
// pause its RestartSchedule gives.
//
// Recycling is decided here too: a worker that has given its last reply
// (max_requests_per_worker), grown past max_worker_memory or held nothing
// for idle_timeout takes no more work; once it holds nothing it is ended as
// at the pool's end and replaced, at once, or for an idle one only once
// there is work again.
//
// Thread safety: everything here belongs to the thread that drives the slot.
// What the slot shares with the pool is in PoolState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/conversation.hpp"
#include "pictor_kiln/pool_event.hpp"
#include "pool/pool_state.hpp"
#include "pool/restart_schedule.hpp"
#include "pool/slot_driver.hpp"

namespace pictor_kiln::detail {

class WorkerSlot {
 public:
  WorkerSlot(PoolState& state, std::size_t index, SlotHost& host);
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // Moves what `ready` lets through on the worker's pipes, then looks at the
  // replies, the time limits, the queue and the pool's phase.
  void turn(StreamSet ready);
  // The wait on the worker's pipes failed: the worker is lost.
  void wait_failed(std::string message);

  // The worker being talked to (not one being ended aside), or null.
  const Conversation* talking() const {
    return phase_ == Phase::Talking ? &conversation_ : nullptr;
  }
  // For a driver that waits on one slot's pipes itself.
  Conversation* talking() { return phase_ == Phase::Talking ? &conversation_ : nullptr; }
  // When the slot is due to be turned even without news: max() for never.
  Clock::time_point due() const;
  // The slot has stopped for good and its last worker has ended.
  bool finished() const { return phase_ == Phase::Finished; }
  // The replies handed out by the turns since the last announce() wake
  // their waiters once it is called: the driver calls it after a batch of
  // turns, before it waits.
  bool has_announcements() const { return !announcements_.empty(); }
  void announce() { state_.announce(announcements_); }

 private:
  enum class Phase {
    Idle,      // no worker: one starts once start_after_ has come, or on demand
    Talking,   // a worker runs (greeted or not)
    Ending,    // its worker is being ended aside
    Finished,  // stopped for good
  };

  void start_worker();
  // Takes queued work while the worker has room; `replied` of what it holds
  // have whole replies waiting to be read, which make room too.
  void take_work(std::size_t replied = 0);
  // Whole replies in the worker's output make room: the next requests are
  // written before those replies are decoded and handed over, so that a
  // worker kept busy does not wait for that.
  void refill_ahead_of_replies();
  // Writes what was queued for the worker, as far as it takes it now.
  void write_ahead();
  void read_replies();
  void check_deadlines();
  // Kills and reaps the worker (aside), then hands what it held back to
  // the pool and schedules its replacement.
  void lose_worker(WorkerErrorKind kind, std::string message);
  void worker_gone(WorkerErrorKind kind, std::string message, std::optional<ExitStatus> status);
  // Why the worker, having given the reply read at `now`, is to be
  // recycled; empty when it is not.
  std::string recycle_reason(Clock::time_point now);
  // The worker holds nothing and takes no more: it ends, and the slot
  // starts another at once, or on demand after an idle one.
  void recycle_worker(bool idled_out);
  // The slot stops: what it holds fails, and its worker has its input closed
  // and the pool's end time-out to end by itself before it is killed.
  void stop();
  // Closes the worker's input and gives it the end time-out to end by
  // itself before it is killed, aside; then `then` on the slot's thread.
  void end_worker(std::function<void()> then);
  // Hands a worker's log line to the pool's callbacks.
  void log_line(std::string_view line);
  // Hands an event of the current (or just lost) worker to on_event.
  void report(PoolEvent::Kind kind, std::string message = {});
  void wake_slot(std::optional<std::size_t> index) {
    if (index) host_.wake(*index);
  }

  PoolState& state_;
  const std::size_t index_;
  SlotHost& host_;
  Phase phase_ = Phase::Idle;

  Conversation conversation_;
  // The current worker's process id, kept past its end for the events and
  // the last log lines that follow it.
  std::int64_t worker_pid_ = 0;
  bool greeted_ = false;
  Clock::time_point greeting_due_;
  // When the time limit of the request the worker is working on ends, as
  // PoolState last said; refreshed after every take and answer, which is
  // when it can change.
  Clock::time_point held_due_ = Clock::time_point::max();
  // How many requests the pool says the slot holds (done or not): counted
  // down by each answer, set by each take.
  std::size_t held_ = 0;
  Announcements announcements_;          // see announce()
  std::string packets_;                  // what one take gives the worker; reused
  bool answered_ = false;                // the current worker has answered a request
  std::uint64_t served_ = 0;             // replies the current worker has given
  bool retiring_ = false;                // the current worker takes no more work
  Clock::time_point idle_since_;         // when the current worker last came to hold nothing
  bool on_demand_ = false;               // Idle: a worker starts once work is queued
  Clock::time_point memory_read_after_;  // a busy worker's size is read again then
  RestartSchedule restarts_;
  Clock::time_point start_after_;
};

}  // namespace pictor_kiln::detail
