// PoolEvent: something that happened to a WorkerPool's workers, as
// PoolOptions::on_event hands it over.
//
// Each event matches one step of a PoolStats count (pool_stats.hpp): a
// WorkerStarted or WorkerRestarted event is one of workers_started (the
// latter one of workers_restarted too), a RequestRetried event one of
// retried, a WorkerRecycled event one of workers_recycled. A pool's events and its stats() agree
// once it is quiet.
//
// Plain values; the layout of this struct is stable, and fields are only
// ever added at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pictor_kiln/export.hpp"

namespace pictor_kiln {

struct PoolEvent {
  enum class Kind {
    WorkerStarted,    // the first worker of a slot started
    WorkerRestarted,  // a worker started in place of one that was lost
    WorkerLost,       // a worker died, answered garbage or failed a pipe; it was killed and reaped
    WorkerKilled,     // a worker held a request past its time limit and was killed
    RequestRetried,   // a request its lost worker held went back to the queue
    WorkerEnded,      // a worker ended as the pool stopped
    // A worker takes no more requests, to be replaced (max_requests_per_worker,
    // idle_timeout, max_worker_memory; the message says which): it ends as at
    // the pool's end once it holds nothing.
    WorkerRecycled,
  };
  Kind kind = Kind::WorkerStarted;
  // The slot of the worker (0 ... workers-1).
  std::size_t slot = 0;
  // The worker's process id (the one started, or lost); 0 when there is none.
  std::int64_t worker_pid = 0;
  // One line: why the worker was lost or killed (as the error its requests
  // get says) or recycled; for a worker started in best-effort confinement
  // without some layers, "confinement skipped: " and their names (as
  // PoolStats::confinement_skipped has them); or empty.
  std::string message;
};

// "WorkerStarted", "WorkerRestarted", ...
PICTOR_KILN_API const char* to_string(PoolEvent::Kind kind);

}  // namespace pictor_kiln
