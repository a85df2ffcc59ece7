// What a WorkerPool's threads share: the queue of requests, their deadlines,
// and the slots that wait for work. Everything below `mutex` is guarded by it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::detail {

using Clock = std::chrono::steady_clock;

class WorkerSlot;
class CompletionState;

// One request on its way through the pool.
struct Job {
  enum class Stage { Queued, Held, Done };

  Job(std::string packet_bytes, Clock::time_point due, std::chrono::milliseconds span)
      : packet(std::move(packet_bytes)), deadline(due), timeout(span) {}

  // Set once, read without the lock.
  const std::string packet;  // header and body, as written to a worker
  const Clock::time_point deadline;
  const std::chrono::milliseconds timeout;

  // Guarded by the pool's mutex.
  Stage stage = Stage::Queued;
  int attempts = 0;  // workers lost while working on it
  std::optional<std::multimap<Clock::time_point, std::shared_ptr<Job>>::iterator> expiry;
  std::promise<RequestResult> promise;
  // Where the outcome goes too, with `tag`, if the caller gave a queue; let
  // go once pushed.
  std::shared_ptr<CompletionState> completions;
  std::uint64_t tag = 0;
};

class PoolState {
 public:
  explicit PoolState(PoolOptions pool_options);

  const PoolOptions options;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  // Oldest first; jobs that are Done already (cancelled, expired) are left in
  // place and skipped when they come up.
  std::deque<std::shared_ptr<Job>> queue;
  // Deadlines of jobs not yet Done, for the timekeeper.
  std::multimap<Clock::time_point, std::shared_ptr<Job>> expiries;
  std::condition_variable timekeeper_wake;
  std::vector<std::unique_ptr<WorkerSlot>> slots;
  std::size_t serving_slots = 0;  // slots whose worker has greeted
  std::optional<WorkerError> last_worker_failure;

  // The following are called with `mutex` held.

  // Gives the job its outcome, once; later calls do nothing.
  void settle(Job& job, RequestResult outcome);
  // The oldest queued job that is not Done, still in the queue; or null.
  std::shared_ptr<Job> next_queued();
  // Puts jobs that a lost worker held back at the front, in their order.
  void requeue_front(const std::vector<std::shared_ptr<Job>>& jobs);
  // Picks the waiting slot with the least work, marks it busy and returns it
  // for the caller to wake once the lock is released; null when none waits.
  WorkerSlot* claim_hungry_slot(bool idle_only);
  // Fails a job whose deadline passed before any worker took it.
  void expire_queued(Job& job);
};

}  // namespace pictor_kiln::detail
