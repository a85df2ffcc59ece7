// The table kiln-worker-bench prints: one figure per line, the medians of
// the worker and of both references, the ratios between them and the target
// the worker is held to.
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
  // Against the floor, where the targets were first set.
  std::string target;
  // Whether the target is met, from the medians of the worker and the floor.
  std::function<bool(double worker, double floor)> met;
  int decimals;
  // False for a figure whose references are all but zero, where a ratio
  // would only show the noise.
  bool has_ratios = true;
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

// The executables every figure is taken of: the worker; the same-output
// reference (the worker's output on one thread, blocking); the floor (the
// least a worker can do: no decoding, one short log line).
enum Side { kWorker, kSameOutput, kFloor, kSideCount };
using SideSamples = std::array<Samples, kSideCount>;
inline constexpr std::array<const char*, kSideCount> kSideNames{"pictor-kiln", "same-output",
                                                                "floor"};

std::vector<Figure> figures_for(const BenchCounts& counts, int processors);

// Medians of each side, then three ratios, each the median of the
// repetitions' own ratios with their lowest and highest: pictor-kiln /
// same-output (what the threading costs), same-output / floor (what the work
// costs) and pictor-kiln / floor (both, the figure the target is set on).
void print_table(const std::vector<Figure>& figures, const SideSamples& samples, bool markdown);

// Each repetition's value, in the order taken: how far apart they lie shows
// how much the machine disturbed the run.
void print_samples(const std::vector<Figure>& figures, const SideSamples& samples);

}  // namespace kiln::bench
