// The figures kiln-worker-bench takes of one worker executable. Each
// measurement starts the worker afresh, warms it up with a few requests where
// that applies, and checks every byte it answers with.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "pictor_kiln/protocol/aborting_result.hpp"

namespace kiln::bench {

struct BenchCounts {
  int warmup_round_trips = 0;
  int round_trips = 0;
  int pipelined_requests = 0;
  std::size_t long_url_bytes = 0;
  int spawn_runs = 0;
  std::chrono::milliseconds idle_time{0};
  // Sparse requests: how many are sent at each of the two paces.
  int sparse_requests_1ms = 0;
  int sparse_requests_20ms = 0;
  // Many workers, and one CPU: how long each is driven.
  std::chrono::milliseconds crowd_time{0};
};

// The request packets, built once before any clock runs.
struct BenchInputs {
  explicit BenchInputs(const BenchCounts& counts);

  std::string typical;    // one typical request packet
  std::string long_url;   // one packet whose url is counts.long_url_bytes long
  std::string pipelined;  // counts.pipelined_requests typical packets back to back
};

// What a measurement is of and with: the executable measured, how much to
// do, and the packets to send.
struct Subject {
  const std::string& worker;
  const BenchCounts& counts;
  const BenchInputs& inputs;
};

struct RoundTripFigures {
  double p50_us = 0;
  double p99_us = 0;
  // The worker's user and system time over its whole life, per request.
  double cpu_us_per_request = 0;
};

struct LongUrlFigures {
  double reply_ms = 0;      // from the first byte written to the whole reply read
  double peak_rss_mib = 0;  // the worker's peak resident set, read before its input ends
};

class WorkerChild;

// A started worker that has already answered subject.counts.warmup_round_trips requests.
Result<std::unique_ptr<WorkerChild>, std::string> start_warmed_up(const Subject& subject);

// One request at a time, each timed from its first byte written to the last
// reply byte read.
Result<RoundTripFigures, std::string> measure_round_trips(const Subject& subject);

// All requests written ahead by a thread of their own while this one reads the
// replies; requests per second from the first byte written to the last reply.
Result<double, std::string> measure_pipelined_throughput(const Subject& subject);

Result<LongUrlFigures, std::string> measure_long_url(const Subject& subject);

// Milliseconds from starting the worker, through one request, to reaping it
// after its input ends; the median of subject.counts.spawn_runs runs.
Result<double, std::string> measure_spawn_to_exit(const Subject& subject);

// CPU milliseconds the worker uses while it waits subject.counts.idle_time for its
// next request.
Result<double, std::string> measure_idle_cpu(const Subject& subject);

}  // namespace kiln::bench
