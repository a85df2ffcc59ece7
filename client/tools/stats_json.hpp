// The one line of JSON that kiln-send --stats writes to standard error at
// the end: the pool's statistics (PoolStats, its fields in snake_case; the
// failures by kind name, the latencies' percentiles in microseconds), then
// the run's elapsed time and answered requests per second:
//   {"queued":0,"held":0,"answered":998,"failed":{"StartFailed":0,...},
//    "retried":1,"workers_started":9,"workers_restarted":1,"workers_alive":0,
//    "workers_recycled":0,"confinement_skipped":["Landlock"],
//    "queue_wait":{"p50_us":12,"p90_us":40,"p99_us":160,"samples":999},
//    "service_time":{...},"elapsed_seconds":1.234,"requests_per_second":808.8}
#pragma once

#include <string>

#include "pictor_kiln/pool_stats.hpp"

namespace kiln::send {

std::string stats_json(const pictor_kiln::PoolStats& stats, double elapsed_seconds);

}  // namespace kiln::send
