/*
 * Runs requests on worker slots that share one PoolState under its mutex. A submit builds a Job
 * with its packet and deadline, records the deadline in an ordered expiry map, queues the Job and
 * wakes a hungry slot; the Ticket reads the Job's shared future. Slots take Jobs from the front of
 * the queue, and a timekeeper thread fails queued Jobs whose deadline passes. settle gives each
 * Job its one outcome, also pushed to a completion queue when one was given. The destructor
 * settles what is still queued as ShutDown and joins every thread.
 */
#include "pictor_kiln/worker_pool.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "completion_state.hpp"
#include "message_codec.hpp"
#include "pool_state.hpp"
#include "worker_slot.hpp"
#include "worker_stdout.hpp"

namespace pictor_kiln {
namespace detail {
namespace {

std::string ms_text(std::chrono::milliseconds span) {
  return std::to_string(span.count()) + " ms";
}

PoolOptions with_defaults(PoolOptions options) {
  // A count of 0 means as many workers as hardware threads, or 1 when that count is unknown (0).
  if (options.workers == 0) options.workers = std::max(1u, std::thread::hardware_concurrency());
  options.pipeline_depth = std::max<std::size_t>(options.pipeline_depth, 1);
  // Negative retries count as 0, and a depth below 1 counts as 1.
  options.retries = std::max(options.retries, 0);
  if (options.command.empty()) options.command = PoolOptions{}.command;
  return options;
}

}  // namespace

PoolState::PoolState(PoolOptions pool_options) : options(with_defaults(std::move(pool_options))) {}

void PoolState::settle(Job& job, RequestResult outcome) {
  // Settling happens once: a later time-out, cancel or reply for a Job already Done changes
  // nothing.
  if (job.stage == Job::Stage::Done) return;
  job.stage = Job::Stage::Done;
  if (job.expiry) {
    expiries.erase(*job.expiry);
    job.expiry.reset();
  }
  // The Ticket's outcome first: a completion's taker may look at it.
  if (const auto completions = std::exchange(job.completions, nullptr)) {
    // With a completion queue, the promise gets a copy and the queue gets the moved outcome; the
    // exchange has already cleared completions.
    job.promise.set_value(outcome);
    completions->push(Completion{job.tag, std::move(outcome)});
  } else {
    job.promise.set_value(std::move(outcome));
  }
}

// Jobs settled while queued, by cancel or time-out, stay in the deque until they reach the front
// and are dropped here.
std::shared_ptr<Job> PoolState::next_queued() {
  while (!queue.empty() && queue.front()->stage == Job::Stage::Done) queue.pop_front();
  return queue.empty() ? nullptr : queue.front();
}

void PoolState::requeue_front(const std::vector<std::shared_ptr<Job>>& jobs) {
  // Pushing from the back keeps the order: jobs a, b go back as a, b, ahead of the rest.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    (*it)->stage = Job::Stage::Queued;
    queue.push_front(*it);
  }
}

// Picks the hungry slot with the least load, the first in slot order on a tie; idle_only admits
// only slots with no load. Its hungry flag is cleared, so one request wakes it only once.
WorkerSlot* PoolState::claim_hungry_slot(bool idle_only) {
  WorkerSlot* best = nullptr;
  for (const auto& slot : slots) {
    if (!slot->hungry || (idle_only && slot->load > 0)) continue;
    if (!best || slot->load < best->load) best = slot.get();
  }
  if (best) best->hungry = false;
  return best;
}

void PoolState::expire_queued(Job& job) {
  std::string message = "no worker took the request within " + ms_text(job.timeout);
  std::optional<ExitStatus> status;
  std::vector<std::string> lines;
  // With no worker serving, the reason is most likely why the last one failed.
  if (serving_slots == 0 && last_worker_failure) {
    message += "; no worker is serving, the last one failed: " + last_worker_failure->message;
    status = last_worker_failure->exit_status;
    lines = last_worker_failure->last_log_lines;
  }
  settle(job, Err{WorkerError{WorkerErrorKind::TimedOut, std::move(message), status, lines}});
}

namespace {

// Fails queued requests whose deadline has passed; the slots see to the
// requests their workers hold.
void keep_time(PoolState& state) {
  std::unique_lock lock(state.mutex);
  // Expires every due entry, then sleeps until the next deadline or a notify from submit or the
  // destructor; spurious wakes only repeat the loop.
  while (!state.stopping) {
    const auto now = Clock::now();
    while (!state.expiries.empty() && state.expiries.begin()->first <= now) {
      const std::shared_ptr<Job> job = state.expiries.begin()->second;
      state.expiries.erase(state.expiries.begin());
      job->expiry.reset();
      if (job->stage == Job::Stage::Queued) state.expire_queued(*job);
    }
    if (state.expiries.empty()) {
      state.timekeeper_wake.wait(lock);
    } else {
      // A copy: the entry may be gone by the time the wait looks at it again.
      const Clock::time_point next = state.expiries.begin()->first;
      state.timekeeper_wake.wait_until(lock, next);
    }
  }
}

}  // namespace
}  // namespace detail

using detail::Clock;
using detail::Job;
using detail::PoolState;

RequestResult Ticket::get() const {
  return outcome_.get();
}

bool Ticket::wait_for(std::chrono::milliseconds span) const {
  return outcome_.wait_for(span) == std::future_status::ready;
}

// Runs under the pool mutex. A held request's worker keeps working, and its later reply finds the
// Job Done and is dropped.
bool Ticket::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (job_->stage == Job::Stage::Done) return false;
  state_->settle(
      *job_,
      Err{WorkerError{WorkerErrorKind::Cancelled, "the request was cancelled", std::nullopt, {}}});
  return true;
}

WorkerPool::WorkerPool(PoolOptions options)
    : state_(std::make_shared<PoolState>(std::move(options))) {
  for (std::size_t i = 0; i < state_->options.workers; ++i) {
    state_->slots.push_back(std::make_unique<detail::WorkerSlot>(*state_, i));
  }
  // Threads start only after every slot exists, since a slot's thread may claim or wake any other
  // slot.
  for (const auto& slot : state_->slots) slot->start_thread();
  // The raw pointer is enough: the destructor joins this thread while state_ is still held.
  timekeeper_ = std::thread([state = state_.get()] { detail::keep_time(*state); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so a submit after this settles its Job as ShutDown instead of queuing
    // it.
    state_->stopping = true;
    while (const auto job = state_->next_queued()) {
      state_->queue.pop_front();
      state_->settle(*job,
                     Err{WorkerError{WorkerErrorKind::ShutDown,
                                     "the pool was shut down before a worker took the request",
                                     std::nullopt,
                                     {}}});
    }
  }
  state_->timekeeper_wake.notify_all();
  // Wakes each slot's thread so it sees stopping.
  for (const auto& slot : state_->slots) slot->wake();
  // Every thread ends before any slot goes: a slot's thread may be about to
  // wake another slot.
  for (const auto& slot : state_->slots) slot->join();
  timekeeper_.join();
  // The state lives on with the Tickets; the slots' pipes need not.
  std::lock_guard lock(state_->mutex);
  state_->slots.clear();
}

Ticket WorkerPool::submit(const Request& request, std::chrono::milliseconds timeout) {
  return submit_body(encode_request(request), timeout);
}

Ticket WorkerPool::submit_body(std::string body, std::chrono::milliseconds timeout) {
  return submit_job(std::move(body), timeout, nullptr, 0);
}

Ticket WorkerPool::submit(const Request& request, std::chrono::milliseconds timeout,
                          CompletionQueue& queue, std::uint64_t tag) {
  return submit_job(encode_request(request), timeout, queue.state_, tag);
}

Ticket WorkerPool::submit_body(std::string body, std::chrono::milliseconds timeout,
                               CompletionQueue& queue, std::uint64_t tag) {
  return submit_job(std::move(body), timeout, queue.state_, tag);
}

Ticket WorkerPool::submit_job(std::string body, std::chrono::milliseconds timeout,
                              std::shared_ptr<detail::CompletionState> completions,
                              std::uint64_t tag) {
  std::string packet = detail::encode_header(body.size());
  packet.append(body);
  // The deadline counts from submission, so time spent queued counts against it.
  const auto deadline = Clock::now() + timeout;
  auto job = std::make_shared<Job>(std::move(packet), deadline, timeout);
  job->completions = std::move(completions);
  job->tag = tag;
  std::shared_future<RequestResult> outcome = job->promise.get_future().share();

  detail::WorkerSlot* to_wake = nullptr;
  bool earliest = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      state_->settle(
          *job, Err{WorkerError{
                    WorkerErrorKind::ShutDown, "the pool is shutting down", std::nullopt, {}}});
    } else {
      // The timekeeper needs a notify only when this deadline comes before every one it is waiting
      // on.
      earliest = state_->expiries.empty() || deadline < state_->expiries.begin()->first;
      job->expiry = state_->expiries.emplace(deadline, job);
      state_->queue.push_back(job);
      // Any hungry slot, idle or not, may be claimed; it is woken after the lock is released.
      to_wake = state_->claim_hungry_slot(false);
    }
  }
  if (to_wake) to_wake->wake();
  if (earliest) state_->timekeeper_wake.notify_one();
  return Ticket(state_, std::move(job), std::move(outcome));
}

std::size_t WorkerPool::size() const {
  return state_->options.workers;
}

}  // namespace pictor_kiln
