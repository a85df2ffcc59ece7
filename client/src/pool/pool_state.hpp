// PoolState: what a WorkerPool's threads and its Tickets share, and the rules
// of a request's life in the pool.
//
// A request is queued, then held by one slot (written to its worker, its
// reply due in the order of the stream), then done: it gets its outcome once,
// through settle(), whatever the outcome. Its time limit runs only while its
// worker is working on it: from when it is the first of its worker's stream
// (taken by an idle worker, or the reply before it arrived) to its reply. A
// request whose worker is lost goes back to the front of the queue, unless
// that was its last attempt or it was the one held past its limit. A queued
// request that waits longer than the pool's queue time-out is failed by the
// timekeeper. Every change of a request's stage is a method here, each
// taking the mutex itself, so that the rules (and the counts of stats())
// live in one place and nothing outside touches a request's state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/pool_stats.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool/latency_histogram.hpp"

namespace pictor_kiln::detail {

class PoolState;
class CompletionState;

// One request on its way through the pool. What changes is PoolState's to
// change, under its mutex.
class Job {
 public:
  Job(std::string packet_bytes, std::chrono::milliseconds span, Clock::time_point now)
      : timeout(span), packet_(std::move(packet_bytes)), queued_at_(now) {}

  // Set once, read without the lock: how long a worker may work on it.
  const std::chrono::milliseconds timeout;

 private:
  friend class PoolState;
  enum class Stage : std::uint8_t { New, Queued, Held, Done };

  // Header and body, as written to a worker; let go once done, so that a
  // cancelled or expired request left in the queue holds no memory, and once
  // handed to its worker when no retry can need it (see drop_if_last_try).
  std::string packet_;
  Stage stage_ = Stage::New;
  // Set once the job is done, after `outcome_`: a Ticket reads the outcome
  // without the pool's lock, which the loops take for every reply.
  std::atomic<bool> settled_{false};
  int attempts_ = 0;             // workers lost while working on it
  Clock::time_point queued_at_;  // when it (last) joined the queue
  Clock::time_point taken_at_;   // when a worker (last) took it
  std::optional<std::multimap<Clock::time_point, std::shared_ptr<Job>>::iterator> expiry_;
  // The outcome, made when it is settled: a request on its way holds no
  // room for one. Not changed once `settled_` is set.
  std::unique_ptr<RequestResult> outcome_;
  // Made by the first caller who waits for the outcome before it is there;
  // under PoolState's waiters_mutex_, and waited on with it.
  std::unique_ptr<std::condition_variable> waiters_;
  // Where the outcome goes too, with `tag_`, if the caller gave a queue; let
  // go once pushed.
  std::shared_ptr<CompletionState> completions_;
  std::uint64_t tag_ = 0;
};

// The wake-ups of replies settled by PoolState::answer(), left until the
// pool's lock is let go and, by the slots' driver, until the end of a batch
// of turns (PoolState::announce): a Ticket's waiter or a completion queue's
// taker woken at once would wait for the lock, or (on a busy processor) take
// it from the thread that still has replies to hand out. Each keeps its
// request alive.
class Announcements {
 public:
  bool empty() const { return pending_.empty(); }

 private:
  friend class PoolState;
  struct One {
    std::shared_ptr<Job> job;
    bool ticketed = false;  // a Ticket may wait for it
    std::shared_ptr<CompletionState> completions;
    std::optional<Completion> completion;
  };
  std::vector<One> pending_;
  bool ticketed_ = false;                          // some of pending_ are
  std::vector<std::condition_variable*> waiters_;  // spare room for announce()
};

class PoolState {
 public:
  PoolState(PoolOptions checked_options, std::size_t slots);

  // Never changes; read without the lock.
  const PoolOptions& options() const { return options_; }

  // --- For the pool and its Tickets.

  struct Submitted {
    std::shared_ptr<Job> job;
    std::optional<std::size_t> slot_to_wake;
  };
  // Queues a request, or fails it at once when the pool takes no more
  // requests or has no slot that could ever serve it. Its outcome also goes
  // to `completions` (if given) with `tag`.
  Submitted submit(std::string packet, std::chrono::milliseconds timeout,
                   std::shared_ptr<CompletionState> completions, std::uint64_t tag)
      KILN_EXCLUDES(mutex_);
  // Fails the job with Cancelled unless it is done; true when it did.
  bool cancel(Job& job) KILN_EXCLUDES(mutex_);
  // Waits for the job's outcome and returns a copy of it.
  RequestResult outcome(Job& job) KILN_EXCLUDES(mutex_);
  // Waits at most `span` for the job's outcome; true once it is there.
  bool wait_for_outcome(Job& job, std::chrono::milliseconds span) KILN_EXCLUDES(mutex_);

  // Takes no more requests and fails the queued ones with ShutDown; the slots,
  // once woken, fail what they hold and end their workers.
  void begin_shutdown() KILN_EXCLUDES(mutex_);
  // Takes no more requests; the slots end their workers once nothing is
  // queued and they hold nothing.
  void begin_drain() KILN_EXCLUDES(mutex_);
  // Set by either; read by the slots without the lock, before they ask
  // slot_may_stop().
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Fails requests that waited in the queue past the queue time-out, until
  // end_timekeeping().
  void keep_time() KILN_EXCLUDES(mutex_);
  void end_timekeeping() KILN_EXCLUDES(mutex_);

  // --- For the slots; `slot` is the slot's index.

  // The slot could not be set up (no wake-up signal, no thread): it never
  // takes work. When no slot can, requests fail at submit() with `why`.
  void slot_unusable(std::size_t slot, const WorkerError& why) KILN_EXCLUDES(mutex_);

  // No request can be served (the pool's own thread could not start):
  // requests fail at submit() with `why`.
  void pool_unusable(const WorkerError& why) KILN_EXCLUDES(mutex_);

  // Whether the slot should end its worker and stop: at shutdown, or in a
  // drain once nothing is queued and the slot holds nothing.
  bool slot_may_stop(std::size_t slot) KILN_EXCLUDES(mutex_);
  // The slot is stopping: what it still holds fails with ShutDown.
  void slot_stopped(std::size_t slot) KILN_EXCLUDES(mutex_);

  struct Taken {
    std::optional<std::size_t> slot_to_wake;  // an idle slot, better placed for the rest
    Clock::time_point next_due;               // when the first held request's limit ends
    std::size_t held = 0;                     // how many the slot holds now, done or not
  };
  // Moves queued requests to the slot until it holds `room` (the pipeline
  // depth, or less for a worker near its last request), appending their
  // packets to `packets` in order. The slot is marked hungry (to be woken by
  // submit()) when the queue ran dry first.
  Taken take_work(std::size_t slot, std::string& packets, std::size_t room) KILN_EXCLUDES(mutex_);
  // A worker process was started in the slot, without the confinement
  // layers named in `confinement_skipped`; it runs until worker_ended().
  // True when it replaces an earlier worker of the slot.
  bool worker_started(std::size_t slot, const std::vector<std::string>& confinement_skipped)
      KILN_EXCLUDES(mutex_);
  void worker_ended() KILN_EXCLUDES(mutex_);
  // The slot's worker greeted: it is serving.
  void worker_greeted(std::size_t slot) KILN_EXCLUDES(mutex_);
  // The oldest request the slot holds gets `response`, read at `now`, and
  // the clock of the one behind it starts then. Returns when that clock runs
  // out (max() when none is held); nothing when the slot held no request.
  // `retires`: the worker takes no more requests after this reply, to be
  // recycled; counted with the reply, so that whoever sees the reply sees
  // the recycle counted. The request's waiters and completion queue hear of
  // it by announce(later).
  std::optional<Clock::time_point> answer(std::size_t slot, Response&& response, bool retires,
                                          Clock::time_point now, Announcements& later)
      KILN_EXCLUDES(mutex_);
  // Wakes the waiters of the replies answer() put in `later` and pushes
  // their completions, in the order the replies came; without the pool's lock.
  void announce(Announcements& later) KILN_EXCLUDES(mutex_, waiters_mutex_);
  // Whether the slot holds a request that is not done.
  bool holds_work(std::size_t slot) KILN_EXCLUDES(mutex_);
  struct HeldCheck {
    // The first held request's time-out, when it has been worked on past it:
    // the worker must go.
    std::optional<std::chrono::milliseconds> first_overdue;
    Clock::time_point next_due;  // when the first held request's limit ends
  };
  // Whether the request the slot's worker is working on (the first of its
  // stream) has run past its limit. Those behind it are not being worked
  // on, and their clocks have not started.
  HeldCheck check_working_deadline(std::size_t slot, Clock::time_point now) KILN_EXCLUDES(mutex_);
  // The slot's worker was lost with `error`: the request it was working on
  // counts an attempt, and fails with `error` when it was held past its limit
  // or is out of attempts; the others go back to the front of the queue.
  // Returns how many went back.
  std::size_t worker_lost(std::size_t slot, const WorkerError& error) KILN_EXCLUDES(mutex_);
  // The slot's worker could not be started, or ended before it greeted:
  // the requests the slot would have taken next fail with `error`. When the
  // last start of every usable slot has failed so, no worker can serve what
  // is queued (a wrong command, a missing worker): all of it fails with
  // `error`, rather than a few requests per failed start while the slots
  // pause between tries, and so does each request submitted until a slot
  // has a worker that greets.
  void worker_failed_to_start(std::size_t slot, const WorkerError& error) KILN_EXCLUDES(mutex_);
  // The slot's worker, holding nothing, has been idle past the idle
  // time-out: true when it is to be recycled (counted; the slot is then
  // hungry, to be woken by the next submit()), false when work has been
  // queued meanwhile and it should take it instead.
  bool worker_idled_out(std::size_t slot) KILN_EXCLUDES(mutex_);
  // The slot's recycled worker has ended and been reaped; the next worker
  // started in the slot is no restart.
  void worker_retired(std::size_t slot) KILN_EXCLUDES(mutex_);
  // For a slot without a worker that starts one on demand: true when work is
  // queued; otherwise it is marked hungry, to be woken by the next submit().
  bool wants_worker(std::size_t slot) KILN_EXCLUDES(mutex_);
  // Picks the hungry slot with the least work and marks it busy, for the
  // caller to wake; nothing when none waits.
  std::optional<std::size_t> claim_hungry_slot() KILN_EXCLUDES(mutex_);

  // --- For the pool's owner.

  PoolStats stats() const KILN_EXCLUDES(mutex_);

 private:
  struct Slot {
    std::deque<std::shared_ptr<Job>> held;  // in the order of the worker's stream
    // When the first held request's limit ends: its clock started when it
    // became the first.
    Clock::time_point first_due = Clock::time_point::max();
    bool hungry = false;   // waiting for work: to be woken by submit()
    bool serving = false;  // its worker has greeted
    bool usable = true;
    bool started_before = false;  // a worker was started in it already
    bool start_failed = false;    // its last worker failed before it greeted
    bool recycled = false;        // its last worker ended by recycling
  };
  enum class Phase { Running, Draining, ShuttingDown };

  // Gives the job its outcome, once; every outcome goes through here. With
  // `later`, its waiters are woken and its completion pushed by announce().
  // `no_ticket`: no Ticket holds the job, so that only a completion queue
  // can look at its outcome.
  void settle(Job& job, RequestResult outcome, Announcements* later = nullptr,
              bool no_ticket = false) KILN_REQUIRES(mutex_);
  // settle() with a worker's reply, made into the outcome where it is kept
  // rather than moved there through a RequestResult of its own.
  void settle_reply(Job& job, Response&& reply, Announcements& later, bool no_ticket)
      KILN_REQUIRES(mutex_);
  // What both do; `Outcome` is RequestResult or Response.
  template <class Outcome>
  void settle_with(Job& job, Outcome&& outcome, Announcements* later, bool no_ticket)
      KILN_REQUIRES(mutex_);
  // The oldest queued job that is not done, left in the queue; or null.
  std::shared_ptr<Job> next_queued() KILN_REQUIRES(mutex_);
  // Lets go of the packet of a job handed to its worker, first in the
  // worker's stream, on its last attempt: were the worker lost, the job
  // would fail rather than go back to the queue (worker_lost). One behind
  // another goes back whatever its attempts, so it keeps its packet until
  // it is the first.
  void drop_if_last_try(Job& job) KILN_REQUIRES(mutex_);
  std::optional<std::size_t> claim_hungry_slot_locked(bool idle_only) KILN_REQUIRES(mutex_);
  // The slot's worker takes no more requests: counted as a recycle.
  void retire_locked(Slot& slot) KILN_REQUIRES(mutex_);
  // Moves what was submitted through the inbox to the back of the queue,
  // in the order it came; every look at the queue does this first.
  void take_inbox() KILN_REQUIRES(mutex_) KILN_EXCLUDES(inbox_mutex_);
  // Sends the next submits through mutex_, which can tell when they must
  // do more than queue (fail, wake a slot, wake the timekeeper).
  void close_inbox() KILN_REQUIRES(mutex_) KILN_EXCLUDES(inbox_mutex_);
  // Closes the inbox unless something waits in it: false then, for the
  // caller to take it and look again.
  bool close_inbox_if_empty() KILN_REQUIRES(mutex_) KILN_EXCLUDES(inbox_mutex_);
  // Opens the inbox when a submit would only queue: the pool takes
  // requests, no slot waits to be woken, and the timekeeper will look at
  // the queue by itself.
  void reopen_inbox() KILN_REQUIRES(mutex_) KILN_EXCLUDES(inbox_mutex_);
  // Marks the slot hungry, unless work waits in the inbox: false then, for
  // the caller to take it and look again.
  bool go_hungry(Slot& slot) KILN_REQUIRES(mutex_) KILN_EXCLUDES(inbox_mutex_);
  // Puts the job in the queue (at the back, or the front for one that comes
  // back from a lost worker), with its queue time-out.
  void enqueue(const std::shared_ptr<Job>& job, Clock::time_point now, bool front)
      KILN_REQUIRES(mutex_);
  void expire_queued(Job& job) KILN_REQUIRES(mutex_);
  // Whether the last start of every usable slot failed.
  bool no_slot_can_start() const KILN_REQUIRES(mutex_);

  const PoolOptions options_;
  std::atomic<bool> stopping_{false};

  mutable kiln::Mutex mutex_;
  Phase phase_ KILN_GUARDED_BY(mutex_) = Phase::Running;
  // Guards each Job's `waiters_` and is the lock its Ticket's waiter waits
  // with, so that a waiter woken takes no lock a loop holds. Taken after
  // mutex_, never before.
  kiln::Mutex waiters_mutex_;
  // Requests submitted while every slot is at work land here, under a lock
  // of their own that is held only to push or to swap, so that a submit
  // never waits for a slot's turn under mutex_; take_inbox() moves them to
  // the queue. Taken after mutex_, never before.
  mutable kiln::Mutex inbox_mutex_;
  std::vector<std::shared_ptr<Job>> inbox_ KILN_GUARDED_BY(inbox_mutex_);
  // Whether a submit may use the inbox. Closed by whatever could make a
  // submit do more than queue; opened only by a submit through mutex_.
  bool inbox_open_ KILN_GUARDED_BY(inbox_mutex_) = false;
  std::vector<std::shared_ptr<Job>> inbox_taken_ KILN_GUARDED_BY(mutex_);  // its spare
  // Oldest first; jobs that are done already (cancelled, expired) are left in
  // place, without their packets, and skipped when they come up.
  std::deque<std::shared_ptr<Job>> queue_ KILN_GUARDED_BY(mutex_);
  // Ends of the queue time-out of queued jobs, for the timekeeper; empty
  // without a queue time-out.
  std::multimap<Clock::time_point, std::shared_ptr<Job>> expiries_ KILN_GUARDED_BY(mutex_);
  std::condition_variable timekeeper_wake_;
  bool timekeeping_ KILN_GUARDED_BY(mutex_) = true;
  // When the timekeeper wakes next by itself; max() while it waits unbounded.
  Clock::time_point timekeeper_until_ KILN_GUARDED_BY(mutex_) = Clock::time_point::max();
  std::vector<Slot> slots_ KILN_GUARDED_BY(mutex_);
  std::size_t serving_slots_ KILN_GUARDED_BY(mutex_) = 0;
  std::size_t usable_slots_ KILN_GUARDED_BY(mutex_) = 0;
  std::optional<WorkerError> last_worker_failure_ KILN_GUARDED_BY(mutex_);
  std::optional<WorkerError> last_start_failure_ KILN_GUARDED_BY(mutex_);
  std::optional<WorkerError> unusable_reason_ KILN_GUARDED_BY(mutex_);

  // What stats() reports, counted where the requests' stages change.
  std::size_t queued_count_ KILN_GUARDED_BY(mutex_) = 0;  // jobs in the queue not yet done
  std::size_t held_count_ KILN_GUARDED_BY(mutex_) = 0;    // entries of every slot's `held`
  std::uint64_t answered_ KILN_GUARDED_BY(mutex_) = 0;
  std::array<std::uint64_t, kWorkerErrorKindCount> failed_ KILN_GUARDED_BY(mutex_){};
  std::uint64_t retried_ KILN_GUARDED_BY(mutex_) = 0;
  std::uint64_t workers_started_ KILN_GUARDED_BY(mutex_) = 0;
  std::uint64_t workers_restarted_ KILN_GUARDED_BY(mutex_) = 0;
  std::size_t workers_alive_ KILN_GUARDED_BY(mutex_) = 0;
  std::uint64_t workers_recycled_ KILN_GUARDED_BY(mutex_) = 0;
  // Every layer any worker went without, once each, in the order first met.
  std::vector<std::string> confinement_skipped_ KILN_GUARDED_BY(mutex_);
  LatencyHistogram queue_wait_ KILN_GUARDED_BY(mutex_);
  LatencyHistogram service_time_ KILN_GUARDED_BY(mutex_);
};

}  // namespace pictor_kiln::detail
