// PoolStats: what a WorkerPool says about itself, from WorkerPool::stats().
//
// A snapshot, taken under the pool's lock so that the counts agree with each
// other. The counts run over the pool's whole life; nothing is reset.
//
// Latencies come from fixed histograms with four buckets per doubling of
// microseconds: a percentile is reported as the upper bound of its bucket,
// never below the true value and at most 25% above it. Times under 1 µs
// count as 1 µs; a percentile without samples is zero.
//
// Plain values; the layout of this struct is stable, and fields are only
// ever added at its end.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pictor_kiln/worker_error.hpp"

namespace pictor_kiln {

struct LatencyPercentiles {
  std::chrono::microseconds p50{0};
  std::chrono::microseconds p90{0};
  std::chrono::microseconds p99{0};
  std::uint64_t samples = 0;  // how many times were measured
};

struct PoolStats {
  // Requests now waiting for a worker.
  std::size_t queued = 0;
  // Requests now written (or being written) to a worker, their replies not yet
  // in; a cancelled one counts until its reply has come and been dropped.
  std::size_t held = 0;

  // Requests that got their reply.
  std::uint64_t answered = 0;
  // Requests that failed, by kind: failed[static_cast<std::size_t>(kind)].
  // Cancelled and ShutDown requests are counted here too.
  std::array<std::uint64_t, kWorkerErrorKindCount> failed{};
  // Times a request went back to the queue for another worker after the
  // worker holding it was lost (the one it was working on, and those
  // written behind it).
  std::uint64_t retried = 0;

  // Worker processes started (spawned), the first of each slot included.
  std::uint64_t workers_started = 0;
  // Of those, the ones that replaced an earlier worker of the same slot.
  std::uint64_t workers_restarted = 0;
  // Worker processes running now (started and not yet reaped).
  std::size_t workers_alive = 0;

  // From submit() (or from going back to the queue) to a worker taking the
  // request; one sample per time a worker took it.
  LatencyPercentiles queue_wait;
  // From a worker taking the request to its reply; answered requests only.
  // A request written behind another one in the same worker's stream waits
  // for that one's reply within this time.
  LatencyPercentiles service_time;

  // Workers retired by recycling (PoolOptions::max_requests_per_worker,
  // idle_timeout, max_worker_memory), counted when the pool decides it;
  // never counted in workers_restarted.
  std::uint64_t workers_recycled = 0;

  // Confinement in best effort (Confinement::Mode::BestEffort): the layers
  // and limits that some worker of this pool was started without, each named
  // once, in the order first met, by the names its first log line gives them
  // ("network namespace", "Landlock", "Landlock scoping", "capabilities",
  // "system call filter", or a limit's field name such as "max_processes").
  // Empty when every worker got everything asked, and when no worker has
  // started yet. See docs/confinement.md.
  std::vector<std::string> confinement_skipped;

  // Every failed request, whatever its kind.
  std::uint64_t failed_total() const {
    std::uint64_t total = 0;
    for (const std::uint64_t count : failed) total += count;
    return total;
  }
  std::uint64_t failed_with(WorkerErrorKind kind) const {
    return failed[static_cast<std::size_t>(kind)];
  }
};

}  // namespace pictor_kiln
