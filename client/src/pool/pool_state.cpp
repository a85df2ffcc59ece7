#include "pool/pool_state.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "completion_state.hpp"
#include "engine/wording.hpp"

namespace pictor_kiln::detail {
namespace {

WorkerError shut_down_error(std::string message) {
  return {WorkerErrorKind::ShutDown, std::move(message), std::nullopt, {}};
}

}  // namespace

PoolState::PoolState(PoolOptions checked_options, std::size_t slots)
    : options_(std::move(checked_options)), slots_(slots), usable_slots_(slots) {}

void PoolState::announce(Announcements& later) {
  // Whose Tickets have a waiter, looked up once for the whole batch: a
  // waiter that comes after this look finds its job settled.
  if (later.ticketed_) {
    kiln::MutexLock lock(waiters_mutex_);
    for (const Announcements::One& one : later.pending_) {
      if (one.ticketed && one.job->waiters_) later.waiters_.push_back(one.job->waiters_.get());
    }
  }
  for (Announcements::One& one : later.pending_) {
    if (one.completions) one.completions->push(std::move(*one.completion));
  }
  // Each waiter's condition variable lives as long as its job, which
  // `pending_` keeps until they are woken.
  for (std::condition_variable* waiters : later.waiters_) waiters->notify_all();
  later.waiters_.clear();
  later.pending_.clear();
  later.ticketed_ = false;
}

template <class Outcome>
void PoolState::settle_with(Job& job, Outcome&& outcome, Announcements* later, bool no_ticket) {
  if (job.stage_ == Job::Stage::Done) return;
  if (job.stage_ == Job::Stage::Queued) --queued_count_;
  job.stage_ = Job::Stage::Done;
  std::string().swap(job.packet_);
  if (job.expiry_) {
    expiries_.erase(*job.expiry_);
    job.expiry_.reset();
  }
  if constexpr (std::is_same_v<std::decay_t<Outcome>, Response>) {
    ++answered_;
  } else if (outcome.ok()) {
    ++answered_;
  } else {
    ++failed_[static_cast<std::size_t>(outcome.error().kind)];
  }
  // The Ticket's outcome first: a completion's taker may look at it. A
  // job no Ticket holds any more (answer() knows) gives its outcome, which
  // may hold a large payload, to the completion alone.
  auto completions = std::exchange(job.completions_, nullptr);
  if (completions && !no_ticket) {
    job.outcome_ = std::make_unique<RequestResult>(std::as_const(outcome));
  } else if (!completions) {
    job.outcome_ = std::make_unique<RequestResult>(std::forward<Outcome>(outcome));
  }
  job.settled_.store(true, std::memory_order_release);
  if (later) {
    if (!completions && no_ticket) return;
    // The caller keeps the job alive (answer() puts it in `one.job`).
    Announcements::One& one = later->pending_.emplace_back();
    one.ticketed = !no_ticket;
    later->ticketed_ = later->ticketed_ || !no_ticket;
    if (completions) {
      one.completion.emplace(Completion{job.tag_, std::forward<Outcome>(outcome)});
      one.completions = std::move(completions);
    }
    return;
  }
  if (completions) completions->push(Completion{job.tag_, std::forward<Outcome>(outcome)});
  kiln::MutexLock lock(waiters_mutex_);
  if (job.waiters_) job.waiters_->notify_all();
}

void PoolState::settle(Job& job, RequestResult outcome, Announcements* later, bool no_ticket) {
  settle_with(job, std::move(outcome), later, no_ticket);
}

void PoolState::settle_reply(Job& job, Response&& reply, Announcements& later, bool no_ticket) {
  settle_with(job, std::move(reply), &later, no_ticket);
}

RequestResult PoolState::outcome(Job& job) {
  if (!job.settled_.load(std::memory_order_acquire)) {
    kiln::MutexLock lock(waiters_mutex_);
    if (!job.waiters_) job.waiters_ = std::make_unique<std::condition_variable>();
    while (!job.settled_.load(std::memory_order_acquire)) job.waiters_->wait(lock.native());
  }
  return *job.outcome_;
}

bool PoolState::wait_for_outcome(Job& job, std::chrono::milliseconds span) {
  if (job.settled_.load(std::memory_order_acquire)) return true;
  const Clock::time_point until = deadline_after(Clock::now(), span);
  kiln::MutexLock lock(waiters_mutex_);
  if (!job.waiters_) job.waiters_ = std::make_unique<std::condition_variable>();
  while (!job.settled_.load(std::memory_order_acquire)) {
    if (until == Clock::time_point::max()) {
      job.waiters_->wait(lock.native());
    } else if (job.waiters_->wait_until(lock.native(), until) == std::cv_status::timeout) {
      return job.settled_.load(std::memory_order_acquire);
    }
  }
  return true;
}

std::shared_ptr<Job> PoolState::next_queued() {
  while (!queue_.empty() && queue_.front()->stage_ == Job::Stage::Done) queue_.pop_front();
  return queue_.empty() ? nullptr : queue_.front();
}

void PoolState::drop_if_last_try(Job& job) {
  if (job.attempts_ >= options_.retries) std::string().swap(job.packet_);
}

void PoolState::enqueue(const std::shared_ptr<Job>& job, Clock::time_point now, bool front) {
  job->stage_ = Job::Stage::Queued;
  job->queued_at_ = now;
  ++queued_count_;
  if (front) {
    queue_.push_front(job);
  } else {
    queue_.push_back(job);
  }
  const Clock::time_point due = deadline_after(now, options_.queue_timeout);
  if (due == Clock::time_point::max()) return;  // no queue time-out
  job->expiry_ = expiries_.emplace(due, job);
  // Only a time-out that ends before the timekeeper's next wake-up needs it
  // woken; every time-out is as long, so that is only when it sleeps without
  // a bound. Notified with the lock held: rare, and the timekeeper then
  // waits for the lock.
  if (due < timekeeper_until_) timekeeper_wake_.notify_one();
}

void PoolState::take_inbox() {
  {
    kiln::MutexLock inbox(inbox_mutex_);
    if (inbox_.empty()) return;
    inbox_taken_.swap(inbox_);
  }
  for (const std::shared_ptr<Job>& job : inbox_taken_) {
    // One cancelled in the inbox is done already.
    if (job->stage_ == Job::Stage::New) enqueue(job, job->queued_at_, false);
  }
  inbox_taken_.clear();
}

void PoolState::close_inbox() {
  kiln::MutexLock inbox(inbox_mutex_);
  inbox_open_ = false;
}

bool PoolState::close_inbox_if_empty() {
  kiln::MutexLock inbox(inbox_mutex_);
  if (!inbox_.empty()) return false;
  inbox_open_ = false;
  return true;
}

void PoolState::reopen_inbox() {
  // With a queue time-out, the timekeeper must be due to wake: it takes
  // the inbox then, and every request in it is due after the ones queued.
  const bool timekeeper_due =
      deadline_after(Clock::now(), options_.queue_timeout) == Clock::time_point::max() ||
      !expiries_.empty();
  const bool open =
      phase_ == Phase::Running && usable_slots_ > 0 && !no_slot_can_start() && timekeeper_due &&
      std::none_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.hungry; });
  kiln::MutexLock inbox(inbox_mutex_);
  inbox_open_ = open;
}

bool PoolState::go_hungry(Slot& slot) {
  if (!close_inbox_if_empty()) return false;
  slot.hungry = true;
  return true;
}

PoolState::Submitted PoolState::submit(std::string packet, std::chrono::milliseconds timeout,
                                       std::shared_ptr<CompletionState> completions,
                                       std::uint64_t tag) {
  const auto now = Clock::now();
  Submitted submitted;
  submitted.job = std::make_shared<Job>(std::move(packet), timeout, now);
  Job& job = *submitted.job;
  job.completions_ = std::move(completions);
  job.tag_ = tag;
  {
    kiln::MutexLock inbox(inbox_mutex_);
    if (inbox_open_) {
      inbox_.push_back(submitted.job);
      return submitted;
    }
  }
  kiln::MutexLock lock(mutex_);
  take_inbox();
  if (phase_ != Phase::Running) {
    settle(job, Err{shut_down_error("the pool takes no more requests: it was shut down")});
  } else if (usable_slots_ == 0) {
    settle(job, Err{*unusable_reason_});
  } else if (no_slot_can_start()) {
    settle(job, Err{*last_start_failure_});
  } else {
    enqueue(submitted.job, now, false);
    submitted.slot_to_wake = claim_hungry_slot_locked(false);
    reopen_inbox();
  }
  return submitted;
}

bool PoolState::cancel(Job& job) {
  kiln::MutexLock lock(mutex_);
  if (job.stage_ == Job::Stage::Done) return false;
  settle(job, Err{WorkerError{
                  WorkerErrorKind::Cancelled, "the request was cancelled", std::nullopt, {}}});
  return true;
}

void PoolState::begin_shutdown() {
  kiln::MutexLock lock(mutex_);
  phase_ = Phase::ShuttingDown;
  stopping_.store(true, std::memory_order_release);
  close_inbox();
  take_inbox();
  while (const auto job = next_queued()) {
    queue_.pop_front();
    settle(*job, Err{shut_down_error("the pool was shut down before a worker took the request")});
  }
}

void PoolState::begin_drain() {
  kiln::MutexLock lock(mutex_);
  if (phase_ == Phase::Running) phase_ = Phase::Draining;
  stopping_.store(true, std::memory_order_release);
  close_inbox();
  take_inbox();
}

void PoolState::expire_queued(Job& job) {
  std::string message =
      "the request waited more than " + ms_text(options_.queue_timeout) + " for a worker";
  std::optional<ExitStatus> status;
  std::vector<std::string> lines;
  // With no worker serving, the reason is most likely why the last one failed.
  if (serving_slots_ == 0 && last_worker_failure_) {
    message += "; no worker is serving, the last one failed: " + last_worker_failure_->message;
    status = last_worker_failure_->exit_status;
    lines = last_worker_failure_->last_log_lines;
  }
  settle(job, Err{WorkerError{WorkerErrorKind::QueueTimedOut, std::move(message), status, lines}});
}

void PoolState::keep_time() {
  kiln::MutexLock lock(mutex_);
  while (timekeeping_) {
    take_inbox();
    const auto now = Clock::now();
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      const std::shared_ptr<Job> job = expiries_.begin()->second;
      expiries_.erase(expiries_.begin());
      job->expiry_.reset();
      if (job->stage_ == Job::Stage::Queued) expire_queued(*job);
    }
    if (expiries_.empty()) {
      // Nothing will wake it but a submit through mutex_.
      if (!close_inbox_if_empty()) continue;
      timekeeper_until_ = Clock::time_point::max();
      timekeeper_wake_.wait(lock.native());
    } else {
      // Kept even when that request is taken meanwhile: a wake-up that
      // finds nothing due costs less than one per submit.
      const Clock::time_point next = expiries_.begin()->first;
      timekeeper_until_ = next;
      timekeeper_wake_.wait_until(lock.native(), next);
    }
  }
}

void PoolState::end_timekeeping() {
  {
    kiln::MutexLock lock(mutex_);
    timekeeping_ = false;
  }
  timekeeper_wake_.notify_all();
}

void PoolState::slot_unusable(std::size_t slot, const WorkerError& why) {
  kiln::MutexLock lock(mutex_);
  if (!slots_[slot].usable) return;
  close_inbox();
  slots_[slot].usable = false;
  slots_[slot].hungry = false;
  if (--usable_slots_ == 0) unusable_reason_ = why;
}

void PoolState::pool_unusable(const WorkerError& why) {
  kiln::MutexLock lock(mutex_);
  close_inbox();
  for (Slot& slot : slots_) {
    slot.usable = false;
    slot.hungry = false;
  }
  usable_slots_ = 0;
  unusable_reason_ = why;
}

bool PoolState::slot_may_stop(std::size_t slot) {
  kiln::MutexLock lock(mutex_);
  switch (phase_) {
    case Phase::Running:
      return false;
    case Phase::Draining:
      take_inbox();
      return slots_[slot].held.empty() && !next_queued();
    case Phase::ShuttingDown:
      return true;
  }
  return true;
}

void PoolState::slot_stopped(std::size_t slot) {
  kiln::MutexLock lock(mutex_);
  Slot& me = slots_[slot];
  for (const std::shared_ptr<Job>& job : me.held) {
    settle(*job, Err{shut_down_error("the pool was shut down before the worker answered")});
  }
  held_count_ -= me.held.size();
  me.held.clear();
  me.first_due = Clock::time_point::max();
  me.hungry = false;
  if (me.serving) {
    me.serving = false;
    --serving_slots_;
  }
}

PoolState::Taken PoolState::take_work(std::size_t slot, std::string& packets, std::size_t room) {
  kiln::MutexLock lock(mutex_);
  Slot& me = slots_[slot];
  Taken taken;
  me.hungry = false;
  bool ran_dry = false;
  take_inbox();
  // After the inbox is taken: none of its requests came later.
  auto now = Clock::now();
  // Again when the queue runs dry while the inbox does not.
  for (;;) {
    while (me.held.size() < room) {
      // A request that has lost a worker already is sent alone, so that if it
      // is the poisonous one, it takes no other request with it again.
      if (!me.held.empty() && me.held.front()->attempts_ > 0) break;
      const std::shared_ptr<Job> job = next_queued();
      if (!job) {
        ran_dry = true;
        break;
      }
      if (!me.held.empty() && job->attempts_ > 0) break;
      // Spread the work before stacking it up: an idle worker answers sooner.
      if (!me.held.empty()) {
        if ((taken.slot_to_wake = claim_hungry_slot_locked(true))) break;
      }
      queue_.pop_front();
      --queued_count_;
      job->stage_ = Job::Stage::Held;
      if (job->expiry_) {
        expiries_.erase(*job->expiry_);
        job->expiry_.reset();
      }
      queue_wait_.add(now - job->queued_at_);
      job->taken_at_ = now;
      // The first of an idle worker's stream is worked on at once; one written
      // behind others waits for their replies, and its clock with it.
      const bool first = me.held.empty();
      if (first) me.first_due = deadline_after(now, job->timeout);
      me.held.push_back(job);
      ++held_count_;
      packets.append(job->packet_);
      if (first) drop_if_last_try(*job);
    }
    if (!ran_dry || go_hungry(me)) break;
    take_inbox();
    now = Clock::now();
    ran_dry = false;
  }
  taken.next_due = me.first_due;
  taken.held = me.held.size();
  return taken;
}

bool PoolState::worker_started(std::size_t slot,
                               const std::vector<std::string>& confinement_skipped) {
  kiln::MutexLock lock(mutex_);
  ++workers_started_;
  ++workers_alive_;
  for (const std::string& layer : confinement_skipped) {
    if (std::find(confinement_skipped_.begin(), confinement_skipped_.end(), layer) ==
        confinement_skipped_.end()) {
      confinement_skipped_.push_back(layer);
    }
  }
  // The worker after a recycled one is no restart.
  const bool restarted = slots_[slot].started_before && !slots_[slot].recycled;
  if (restarted) ++workers_restarted_;
  slots_[slot].started_before = true;
  slots_[slot].recycled = false;
  return restarted;
}

void PoolState::worker_ended() {
  kiln::MutexLock lock(mutex_);
  --workers_alive_;
}

void PoolState::worker_greeted(std::size_t slot) {
  kiln::MutexLock lock(mutex_);
  slots_[slot].start_failed = false;
  if (slots_[slot].serving) return;
  slots_[slot].serving = true;
  ++serving_slots_;
}

std::optional<Clock::time_point> PoolState::answer(std::size_t slot, Response&& response,
                                                   bool retires, Clock::time_point now,
                                                   Announcements& later) {
  kiln::MutexLock lock(mutex_);
  Slot& me = slots_[slot];
  if (me.held.empty()) return std::nullopt;
  if (retires) retire_locked(me);
  const std::shared_ptr<Job> job = std::move(me.held.front());
  me.held.pop_front();
  --held_count_;
  // The worker turns to the next request in its stream now.
  me.first_due =
      me.held.empty() ? Clock::time_point::max() : deadline_after(now, me.held.front()->timeout);
  if (!me.held.empty()) drop_if_last_try(*me.held.front());
  if (job->stage_ != Job::Stage::Done) {
    service_time_.add(now - job->taken_at_);
    const std::size_t announced = later.pending_.size();
    // Only Tickets share a held job with its slot, and none can be made
    // from nothing: with the only reference here, none can look.
    settle_reply(*job, std::move(response), later, job.use_count() == 1);
    if (later.pending_.size() > announced) later.pending_.back().job = job;
  }
  return me.first_due;
}

void PoolState::retire_locked(Slot& slot) {
  ++workers_recycled_;
  slot.hungry = false;
}

bool PoolState::worker_idled_out(std::size_t slot) {
  kiln::MutexLock lock(mutex_);
  Slot& me = slots_[slot];
  take_inbox();
  if (!me.held.empty() || next_queued() || !go_hungry(me)) return false;
  retire_locked(me);
  // The slot waits for work from now on, while its worker ends: the next
  // submit() wakes it (after the serving slots) to start another.
  me.hungry = true;
  if (me.serving) {
    me.serving = false;
    --serving_slots_;
  }
  return true;
}

void PoolState::worker_retired(std::size_t slot) {
  kiln::MutexLock lock(mutex_);
  Slot& me = slots_[slot];
  --workers_alive_;
  me.recycled = true;
  if (me.serving) {
    me.serving = false;
    --serving_slots_;
  }
}

bool PoolState::wants_worker(std::size_t slot) {
  kiln::MutexLock lock(mutex_);
  take_inbox();
  if (next_queued()) return true;
  if (!slots_[slot].usable) {
    slots_[slot].hungry = false;
    return false;
  }
  // Work that came meanwhile wants the worker too.
  return !go_hungry(slots_[slot]);
}

bool PoolState::holds_work(std::size_t slot) {
  kiln::MutexLock lock(mutex_);
  for (const std::shared_ptr<Job>& job : slots_[slot].held) {
    if (job->stage_ != Job::Stage::Done) return true;
  }
  return false;
}

PoolState::HeldCheck PoolState::check_working_deadline(std::size_t slot, Clock::time_point now) {
  kiln::MutexLock lock(mutex_);
  const Slot& me = slots_[slot];
  if (me.held.empty()) return {std::nullopt, Clock::time_point::max()};
  if (now >= me.first_due) return {me.held.front()->timeout, now};
  return {std::nullopt, me.first_due};
}

std::size_t PoolState::worker_lost(std::size_t slot, const WorkerError& error) {
  kiln::MutexLock lock(mutex_);
  Slot& me = slots_[slot];
  if (me.serving) {
    me.serving = false;
    --serving_slots_;
  }
  last_worker_failure_ = error;
  const auto now = Clock::now();
  // The first one was held past its limit: trying it again would only hold
  // another worker as long.
  const bool first_overdue = now >= me.first_due;
  std::vector<std::shared_ptr<Job>> back;
  for (std::size_t i = 0; i < me.held.size(); ++i) {
    Job& job = *me.held[i];
    if (job.stage_ == Job::Stage::Done) continue;
    // The worker was working on the first one; those behind it only waited,
    // and their clocks never started.
    if (i == 0) ++job.attempts_;
    if (phase_ == Phase::ShuttingDown) {
      settle(job, Err{shut_down_error("the pool was shut down before the worker answered")});
    } else if ((i == 0 && first_overdue) || job.attempts_ > options_.retries) {
      settle(job, Err{error});
    } else {
      back.push_back(me.held[i]);
    }
  }
  for (auto it = back.rbegin(); it != back.rend(); ++it) enqueue(*it, now, true);
  retried_ += back.size();
  held_count_ -= me.held.size();
  me.held.clear();
  me.first_due = Clock::time_point::max();
  me.hungry = false;
  return back.size();
}

void PoolState::worker_failed_to_start(std::size_t slot, const WorkerError& error) {
  kiln::MutexLock lock(mutex_);
  close_inbox();
  take_inbox();
  last_worker_failure_ = error;
  slots_[slot].hungry = false;
  slots_[slot].start_failed = true;
  last_start_failure_ = error;
  const bool none_can_start = no_slot_can_start();
  for (std::size_t i = 0; none_can_start || i < options_.pipeline_depth; ++i) {
    const std::shared_ptr<Job> job = next_queued();
    if (!job) break;
    queue_.pop_front();
    settle(*job, Err{error});
  }
}

bool PoolState::no_slot_can_start() const {
  return last_start_failure_ && std::all_of(slots_.begin(), slots_.end(), [](const Slot& slot) {
           return !slot.usable || slot.start_failed;
         });
}

PoolStats PoolState::stats() const {
  kiln::MutexLock lock(mutex_);
  PoolStats stats;
  stats.queued = queued_count_;
  {
    kiln::MutexLock inbox(inbox_mutex_);
    stats.queued += static_cast<std::size_t>(std::count_if(
        inbox_.begin(), inbox_.end(),
        [](const std::shared_ptr<Job>& job) { return job->stage_ == Job::Stage::New; }));
  }
  stats.held = held_count_;
  stats.answered = answered_;
  stats.failed = failed_;
  stats.retried = retried_;
  stats.workers_started = workers_started_;
  stats.workers_restarted = workers_restarted_;
  stats.workers_alive = workers_alive_;
  stats.workers_recycled = workers_recycled_;
  stats.confinement_skipped = confinement_skipped_;
  stats.queue_wait = queue_wait_.percentiles();
  stats.service_time = service_time_.percentiles();
  return stats;
}

std::optional<std::size_t> PoolState::claim_hungry_slot() {
  kiln::MutexLock lock(mutex_);
  return claim_hungry_slot_locked(false);
}

std::optional<std::size_t> PoolState::claim_hungry_slot_locked(bool idle_only) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (!slot.hungry || (idle_only && !slot.held.empty())) continue;
    // A slot with a worker serving before one that would have to start one.
    const auto load = [](const Slot& s) { return std::make_pair(s.held.size(), !s.serving); };
    if (!best || load(slot) < load(slots_[*best])) best = i;
  }
  if (best) slots_[*best].hungry = false;
  return best;
}

}  // namespace pictor_kiln::detail
