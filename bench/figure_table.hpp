// The table kiln-worker-bench prints: one figure per line, the medians of
// the worker and the reference, their ratio and the target the worker is held to.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "worker_figures.hpp"

namespace kiln::bench {

// One line of the table, with the target the worker is held to.
struct Figure {
  std::string name;
  std::string target;
  // Whether the target is met, from the medians of the worker and the reference.
  std::function<bool(double worker, double reference)> met;
  int decimals;
};

enum FigureIndex {
  kRoundTripP50,
  kRoundTripP99,
  kPipelined,
  kLongUrlTime,
  kLongUrlRss,
  kSpawnToExit,
  kCpuPerRequest,
  kIdleCpu,
  kSparse1msP50,
  kSparse1msCpu,
  kSparse20msP50,
  kSparse20msCpu,
  kCrowdCores,
  kCrowdTwiceCores,
  kOneCpu,
  kFigureCount
};

// Every sample of every figure, for one executable.
using Samples = std::array<std::vector<double>, kFigureCount>;

std::vector<Figure> figures_for(const BenchCounts& counts, int processors);

void print_table(const std::vector<Figure>& figures, const Samples& worker,
                 const Samples& reference, bool markdown);

// Each repetition's value, in the order taken: how far apart they lie shows
// how much the machine disturbed the run.
void print_samples(const std::vector<Figure>& figures, const Samples& worker,
                   const Samples& reference);

}  // namespace kiln::bench
