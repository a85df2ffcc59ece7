/*
 * figures_for builds one Figure per FigureIndex slot: a display name, the target text and a
 * predicate that judges the worker's median against the floor's. print_table and print_samples
 * take that vector together with SideSamples, indexed first by side and then by figure, so both
 * assume the vector holds kFigureCount entries in FigureIndex order. A figure whose worker samples
 * are empty is skipped by both printers. print_table gives one line per figure with medians,
 * ratios and a verdict; print_samples lists every repetition's values.
 */
#include "figure_table.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bench_clock.hpp"
#include "ratios.hpp"

namespace kiln::bench {
namespace {

// snprintf cuts anything longer than 63 characters, far beyond any value printed here;
// format_value(12.345, 1) gives "12.3".
std::string format_value(double value, int decimals) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

}  // namespace

std::vector<Figure> figures_for(const BenchCounts& counts, int processors) {
  // Each call closes over its own limit: ratio_at_most(1.25) with a worker median of 110 and a
  // floor of 100 checks 110 <= 125, so it is met.
  const auto ratio_at_most = [](double limit) {
    return [limit](double worker, double floor) { return worker <= limit * floor; };
  };
  const auto ratio_at_least = [](double limit) {
    return [limit](double worker, double floor) { return worker >= limit * floor; };
  };
  // The shift keeps whole MiB and drops the rest: 16777216 bytes gives "16 MiB", and 1.5 MiB would
  // show as "1 MiB".
  const std::string url_mib = std::to_string(counts.long_url_bytes >> 20) + " MiB";
  // The count divided by 1000, with one decimal: a count of 2500 gives "2.5 s".
  const std::string idle_s =
      format_value(static_cast<double>(counts.idle_time.count()) / 1000, 1) + " s";
  // Sized to kFigureCount so each FigureIndex below is in range; the printers read this vector up
  // to the same count.
  std::vector<Figure> figures(kFigureCount);
  figures[kRoundTripP50] = {"round trip p50 (us)", "<= 1.25x", ratio_at_most(1.25), 1};
  figures[kRoundTripP99] = {"round trip p99 (us)", "<= 1.5x", ratio_at_most(1.5), 1};
  figures[kPipelined] = {"pipelined throughput (requests/s)", ">= 0.6x", ratio_at_least(0.6), 0};
  figures[kLongUrlTime] = {url_mib + " url: time to reply (ms)", "<= 1.5x", ratio_at_most(1.5), 1};
  figures[kLongUrlRss] = {url_mib + " url: peak RSS (MiB)", "<= 2.1x", ratio_at_most(2.1), 1};
  figures[kSpawnToExit] = {"spawn to exit, one request (ms)", "<= 1.3x", ratio_at_most(1.3), 2};
  figures[kCpuPerRequest] = {"CPU per request (us)", "<= 3x", ratio_at_most(3), 1};
  // The floor is ignored here: the worker is held to an absolute 5 ms, and has_ratios is false, so
  // its ratio columns print "-".
  figures[kIdleCpu] = {"CPU while idle " + idle_s + " (ms)", "< 5 ms",
                       [](double worker, double) { return worker < 5.0; }, 2, false};
  figures[kSparse1msP50] = {"every 1 ms: round trip p50 (us)", "<= 1.5x", ratio_at_most(1.5), 1};
  figures[kSparse1msCpu] = {"every 1 ms: CPU per request (us)", "<= 3x", ratio_at_most(3), 1};
  figures[kSparse20msP50] = {"every 20 ms: round trip p50 (us)", "<= 1.5x", ratio_at_most(1.5), 1};
  figures[kSparse20msCpu] = {"every 20 ms: CPU per request (us)", "<= 3x", ratio_at_most(3), 1};
  // The processor count goes into these names, so the labels differ from machine to machine.
  const std::string cores = std::to_string(processors);
  const std::string twice = std::to_string(2 * processors);
  figures[kCrowdCores] = {cores + " workers busy (requests/s)", ">= 0.25x", ratio_at_least(0.25),
                          0};
  figures[kCrowdTwiceCores] = {twice + " workers busy (requests/s)", ">= 0.3x", ratio_at_least(0.3),
                               0};
  figures[kOneCpu] = {"one CPU (requests/s)", ">= 0.3x", ratio_at_least(0.3), 0};
  return figures;
}

void print_table(const std::vector<Figure>& figures, const SideSamples& samples, bool markdown) {
  if (markdown) {
    std::printf(
        "| figure | pictor-kiln | same-output | floor | threading: pictor-kiln / same-output "
        "| work: same-output / floor | pictor-kiln / floor | target | status |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---|---|\n");
  } else {
    std::printf("%-36s %12s %12s %12s  %-19s %-19s %-19s %-9s %s\n", "figure", "pictor-kiln",
                "same-output", "floor", "threading", "work", "pictor-kiln/floor", "target",
                "status");
  }
  for (int i = 0; i < kFigureCount; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const Figure& figure = figures[index];
    const auto& worker = samples[kWorker][index];
    const auto& same = samples[kSameOutput][index];
    const auto& floor = samples[kFloor][index];
    // Only the worker side is checked; the two medians below then expect the same-output and floor
    // sides to hold samples for this figure too.
    if (worker.empty()) continue;  // not measured in this run
    const double w = median(worker);
    const double s = median(same);
    const double f = median(floor);
    // The verdict rests on the worker and floor medians alone; the same-output side never changes
    // it.
    const std::string verdict = figure.met(w, f) ? "met" : "missed";
    const std::string wv = format_value(w, figure.decimals);
    const std::string sv = format_value(s, figure.decimals);
    const std::string fv = format_value(f, figure.decimals);
    // Arguments go numerator first: (worker, same) is the threading cost, (same, floor) the work,
    // (worker, floor) the total the target is set on.
    const auto ratios_if_any = [&](const std::vector<double>& over,
                                   const std::vector<double>& under) -> std::string {
      return figure.has_ratios ? format_ratios(ratios(over, under), markdown) : "-";
    };
    const std::string threading = ratios_if_any(worker, same);
    const std::string work = ratios_if_any(same, floor);
    const std::string total = ratios_if_any(worker, floor);
    if (markdown) {
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", figure.name.c_str(),
                  wv.c_str(), sv.c_str(), fv.c_str(), threading.c_str(), work.c_str(),
                  total.c_str(), figure.target.c_str(), verdict.c_str());
    } else {
      std::printf("%-36s %12s %12s %12s  %-19s %-19s %-19s %-9s %s\n", figure.name.c_str(),
                  wv.c_str(), sv.c_str(), fv.c_str(), threading.c_str(), work.c_str(),
                  total.c_str(), figure.target.c_str(), verdict.c_str());
    }
  }
}

void print_samples(const std::vector<Figure>& figures, const SideSamples& samples) {
  std::printf("\nper repetition:\n");
  for (int i = 0; i < kFigureCount; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const Figure& figure = figures[index];
    if (samples[kWorker][index].empty()) continue;
    for (int side = 0; side < kSideCount; ++side) {
      std::printf("%-36s %-12s", figure.name.c_str(), kSideNames[static_cast<std::size_t>(side)]);
      for (const double value : samples[static_cast<std::size_t>(side)][index]) {
        std::printf(" %s", format_value(value, figure.decimals).c_str());
      }
      std::printf("\n");
    }
    if (!figure.has_ratios) continue;
    const auto& worker = samples[kWorker][index];
    const auto& same = samples[kSameOutput][index];
    const auto& floor = samples[kFloor][index];
    // The same three ratios as in print_table, here listed repetition by repetition with two
    // decimals and an "x" suffix.
    for (const auto& [name, each] :
         {std::pair{"threading", ratios(worker, same)}, std::pair{"work", ratios(same, floor)},
          std::pair{"pk/floor", ratios(worker, floor)}}) {
      std::printf("%-36s %-12s", figure.name.c_str(), name);
      for (const double ratio : each) std::printf(" %.2fx", ratio);
      std::printf("\n");
    }
  }
}

}  // namespace kiln::bench
