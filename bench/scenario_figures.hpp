// Figures of a worker as parents meet it beyond one fast parent on an idle
// machine: requests that come sparsely, as a user scrolls; as many workers as
// the machine has processors (and twice as many), each kept busy by a parent
// of its own; and a parent and its worker confined to one processor.
#pragma once

#include <chrono>
#include <string>

#include "pictor_kiln/protocol/aborting_result.hpp"
#include "worker_figures.hpp"

namespace kiln::bench {

struct SparseFigures {
  double p50_us = 0;              // round trip, first byte written to reply read
  double cpu_us_per_request = 0;  // the worker's CPU time over the paced run, per request
};

// `requests` round trips, one starting every `gap` (on an absolute schedule).
Result<SparseFigures, std::string> measure_sparse(const Subject& subject,
                                                  std::chrono::microseconds gap, int requests);

// `workers` workers at once, each driven one request at a time by a parent
// thread of its own for subject.counts.crowd_time; requests per second, all together.
Result<double, std::string> measure_crowd(const Subject& subject, int workers);

// One worker driven one request at a time for subject.counts.crowd_time, with the
// parent (every thread of it) and the worker confined to one processor;
// requests per second.
Result<double, std::string> measure_one_cpu(const Subject& subject);

// The processors this process may run on.
int usable_processors();

}  // namespace kiln::bench
