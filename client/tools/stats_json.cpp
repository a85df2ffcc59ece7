/*
 * Turns a PoolStats and the run's elapsed seconds into one JSON object by plain string
 * concatenation. The helpers render a latency block, a string array and a three-decimal number,
 * and stats_json places them among its own counters in a fixed key order.
 */
#include "stats_json.hpp"

#include <cstdio>

#include "error_json.hpp"

namespace kiln::send {
namespace {

std::string latency_json(const pictor_kiln::LatencyPercentiles& latency) {
  return "{\"p50_us\":" + std::to_string(latency.p50.count()) +
         ",\"p90_us\":" + std::to_string(latency.p90.count()) +
         ",\"p99_us\":" + std::to_string(latency.p99.count()) +
         ",\"samples\":" + std::to_string(latency.samples) + "}";
}

std::string names_json(const std::vector<std::string>& names) {
  std::string json = "[";
  for (const std::string& name : names) {
    // A size above 1 means a name already follows the bracket, so commas go only between names; an
    // empty list gives [].
    if (json.size() > 1) json += ",";
    json += json_string(name);
  }
  return json + "]";
}

std::string number(double value) {
  char text[64];
  // %.3f always writes three decimals, so 1.2344 becomes 1.234.
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::string stats_json(const pictor_kiln::PoolStats& stats, double elapsed_seconds) {
  std::string failed;
  for (std::size_t kind = 0; kind < pictor_kiln::kWorkerErrorKindCount; ++kind) {
    // Opens the object before the first kind and separates the rest with commas; keys are the
    // kinds' names in index order.
    failed += failed.empty() ? "{" : ",";
    failed += "\"";
    failed += pictor_kiln::to_string(static_cast<pictor_kiln::WorkerErrorKind>(kind));
    failed += "\":" + std::to_string(stats.failed[kind]);
  }
  failed += "}";
  // A zero or negative elapsed time gives a rate of 0 instead of a division by it; 998 answered
  // over 1.234 seconds gives about 808.75.
  const double rate = elapsed_seconds > 0 ? double(stats.answered) / elapsed_seconds : 0.0;
  return "{\"queued\":" + std::to_string(stats.queued) + ",\"held\":" + std::to_string(stats.held) +
         ",\"answered\":" + std::to_string(stats.answered) + ",\"failed\":" + failed +
         ",\"retried\":" + std::to_string(stats.retried) +
         ",\"workers_started\":" + std::to_string(stats.workers_started) +
         ",\"workers_restarted\":" + std::to_string(stats.workers_restarted) +
         ",\"workers_alive\":" + std::to_string(stats.workers_alive) +
         ",\"workers_recycled\":" + std::to_string(stats.workers_recycled) +
         ",\"confinement_skipped\":" + names_json(stats.confinement_skipped) +
         ",\"queue_wait\":" + latency_json(stats.queue_wait) +
         ",\"service_time\":" + latency_json(stats.service_time) +
         ",\"elapsed_seconds\":" + number(elapsed_seconds) +
         ",\"requests_per_second\":" + number(rate) + "}";
}

}  // namespace kiln::send
