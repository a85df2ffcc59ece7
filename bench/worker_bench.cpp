// kiln-worker-bench: the worker process measured against the minimal
// reference worker, through real pipes, the way a parent drives it.
//
//   kiln-worker-bench [--quick] [--reps N] [--worker PATH] [--reference PATH] [--markdown]
//                     [--samples]
//
// Each repetition takes every figure of both executables, measurement by
// measurement, the two alternating which goes first; the table shows the
// median over the repetitions and the ratio pictor-kiln / reference.
// Nothing here fails on a slow figure: the targets are shown, not enforced.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_clock.hpp"
#include "worker_figures.hpp"

namespace kiln::bench {
namespace {

struct Options {
  bool quick = false;
  bool markdown = false;
  bool samples = false;
  int reps = 5;
  std::string worker;
  std::string reference;
};

constexpr std::string_view kUsage =
    "usage: kiln-worker-bench [--quick] [--reps N] [--worker PATH] [--reference PATH] "
    "[--markdown] [--samples]\n"
    "  --quick      small counts and one repetition: proves the driver and both workers run\n"
    "  --reps N     repetitions whose median is shown (default 5; 1 with --quick)\n"
    "  --worker     the worker to measure (default: pictor-kiln beside this program)\n"
    "  --reference  the yardstick (default: kiln-reference-worker beside this program)\n"
    "  --markdown   print the table as a Markdown table\n"
    "  --samples    after the table, every repetition's value of every figure\n";

std::string own_directory() {
  std::array<char, 4096> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return ".";
  const std::string self(path.data(), static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/'));
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  std::optional<int> reps;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--markdown") {
      options.markdown = true;
    } else if (arg == "--samples") {
      options.samples = true;
    } else if (arg == "--reps") {
      const char* text = value();
      const int n = text ? std::atoi(text) : 0;
      if (n < 1) return std::nullopt;
      reps = n;
    } else if (arg == "--worker" || arg == "--reference") {
      const char* path = value();
      if (!path) return std::nullopt;
      (arg == "--worker" ? options.worker : options.reference) = path;
    } else {
      return std::nullopt;
    }
  }
  options.reps = reps.value_or(options.quick ? 1 : 5);
  const std::string dir = own_directory();
  if (options.worker.empty()) options.worker = dir + "/pictor-kiln";
  if (options.reference.empty()) options.reference = dir + "/kiln-reference-worker";
  return options;
}

BenchCounts counts_for(const Options& options) {
  if (options.quick) {
    return {.warmup_round_trips = 20,
            .round_trips = 200,
            .pipelined_requests = 2'000,
            .long_url_bytes = std::size_t{4} << 20,
            .spawn_runs = 2,
            .idle_time = std::chrono::milliseconds(200)};
  }
  return {.warmup_round_trips = 1'000,
          .round_trips = 20'000,
          .pipelined_requests = 200'000,
          .long_url_bytes = std::size_t{64} << 20,
          .spawn_runs = 20,
          .idle_time = std::chrono::seconds(2)};
}

std::string format_value(double value, int decimals) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

std::string format_ratio(double worker, double reference) {
  if (reference <= 0) return "-";
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.2fx", worker / reference);
  return text.data();
}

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
  kFigureCount
};

std::vector<Figure> figures_for(const BenchCounts& counts) {
  const auto ratio_at_most = [](double limit) {
    return [limit](double worker, double reference) { return worker <= limit * reference; };
  };
  const std::string url_mib = std::to_string(counts.long_url_bytes >> 20) + " MiB";
  const std::string idle_s =
      format_value(static_cast<double>(counts.idle_time.count()) / 1000, 1) + " s";
  std::vector<Figure> figures(kFigureCount);
  figures[kRoundTripP50] = {"round trip p50 (us)", "<= 1.25x", ratio_at_most(1.25), 1};
  figures[kRoundTripP99] = {"round trip p99 (us)", "<= 1.5x", ratio_at_most(1.5), 1};
  figures[kPipelined] = {"pipelined throughput (requests/s)", ">= 0.6x",
                         [](double worker, double reference) { return worker >= 0.6 * reference; },
                         0};
  figures[kLongUrlTime] = {url_mib + " url: time to reply (ms)", "<= 1.5x", ratio_at_most(1.5), 1};
  figures[kLongUrlRss] = {url_mib + " url: peak RSS (MiB)", "<= 2.1x", ratio_at_most(2.1), 1};
  figures[kSpawnToExit] = {"spawn to exit, one request (ms)", "<= 1.3x", ratio_at_most(1.3), 2};
  figures[kCpuPerRequest] = {"CPU per request (us)", "<= 3x", ratio_at_most(3), 1};
  figures[kIdleCpu] = {"CPU while idle " + idle_s + " (ms)", "< 5 ms",
                       [](double worker, double) { return worker < 5.0; }, 2};
  return figures;
}

// Every sample of every figure, for one executable.
using Samples = std::array<std::vector<double>, kFigureCount>;

// The measurements, each run for both executables before the next begins.
enum class Measurement { round_trips, pipelined, long_url, spawn_to_exit, idle };
constexpr std::array kMeasurements{Measurement::round_trips, Measurement::pipelined,
                                   Measurement::long_url, Measurement::spawn_to_exit,
                                   Measurement::idle};

// Runs one measurement of `executable` and adds what it gives to `samples`.
Result<void, std::string> take(Measurement measurement, const std::string& executable,
                               const BenchCounts& counts, const BenchInputs& inputs,
                               Samples& samples) {
  switch (measurement) {
    case Measurement::round_trips: {
      auto r = measure_round_trips(executable, counts, inputs);
      if (!r) return Err{"round trips: " + r.error()};
      samples[kRoundTripP50].push_back(r->p50_us);
      samples[kRoundTripP99].push_back(r->p99_us);
      samples[kCpuPerRequest].push_back(r->cpu_us_per_request);
      return Ok{};
    }
    case Measurement::pipelined: {
      auto r = measure_pipelined_throughput(executable, counts, inputs);
      if (!r) return Err{"pipelined: " + r.error()};
      samples[kPipelined].push_back(*r);
      return Ok{};
    }
    case Measurement::long_url: {
      auto r = measure_long_url(executable, counts, inputs);
      if (!r) return Err{"long url: " + r.error()};
      samples[kLongUrlTime].push_back(r->reply_ms);
      samples[kLongUrlRss].push_back(r->peak_rss_mib);
      return Ok{};
    }
    case Measurement::spawn_to_exit: {
      auto r = measure_spawn_to_exit(executable, counts, inputs);
      if (!r) return Err{"spawn to exit: " + r.error()};
      samples[kSpawnToExit].push_back(*r);
      return Ok{};
    }
    case Measurement::idle: {
      auto r = measure_idle_cpu(executable, counts, inputs);
      if (!r) return Err{"idle: " + r.error()};
      samples[kIdleCpu].push_back(*r);
      return Ok{};
    }
  }
  return Ok{};
}

void print_table(const Options& options, const std::vector<Figure>& figures, const Samples& worker,
                 const Samples& reference) {
  if (options.markdown) {
    std::printf("| figure | pictor-kiln | reference | ratio | target | status |\n");
    std::printf("|---|---:|---:|---:|---|---|\n");
  } else {
    std::printf("%-36s %12s %12s %8s  %-9s %s\n", "figure", "pictor-kiln", "reference", "ratio",
                "target", "status");
  }
  for (int i = 0; i < kFigureCount; ++i) {
    const Figure& figure = figures[static_cast<std::size_t>(i)];
    const double w = median(worker[static_cast<std::size_t>(i)]);
    const double r = median(reference[static_cast<std::size_t>(i)]);
    const std::string verdict = figure.met(w, r) ? "met" : "missed";
    const std::string wv = format_value(w, figure.decimals);
    const std::string rv = format_value(r, figure.decimals);
    const std::string ratio = format_ratio(w, r);
    if (options.markdown) {
      std::printf("| %s | %s | %s | %s | %s | %s |\n", figure.name.c_str(), wv.c_str(), rv.c_str(),
                  ratio.c_str(), figure.target.c_str(), verdict.c_str());
    } else {
      std::printf("%-36s %12s %12s %8s  %-9s %s\n", figure.name.c_str(), wv.c_str(), rv.c_str(),
                  ratio.c_str(), figure.target.c_str(), verdict.c_str());
    }
  }
}

// Each repetition's value, in the order taken: how far apart they lie shows
// how much the machine disturbed the run.
void print_samples(const std::vector<Figure>& figures, const Samples& worker,
                   const Samples& reference) {
  std::printf("\nper repetition:\n");
  for (int i = 0; i < kFigureCount; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const Figure& figure = figures[index];
    for (const auto& [name, samples] :
         {std::pair{"pictor-kiln", &worker[index]}, std::pair{"reference", &reference[index]}}) {
      std::printf("%-36s %-12s", figure.name.c_str(), name);
      for (const double value : *samples) {
        std::printf(" %s", format_value(value, figure.decimals).c_str());
      }
      std::printf("\n");
    }
  }
}

int run(const Options& options) {
  for (const std::string* path : {&options.worker, &options.reference}) {
    if (::access(path->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "kiln-worker-bench: %s is not an executable file\n", path->c_str());
      return 1;
    }
  }
  const BenchCounts counts = counts_for(options);
  const BenchInputs inputs(counts);
  const std::vector<Figure> figures = figures_for(counts);

  // Warm-up: load both executables and their libraries into the page cache.
  BenchCounts once = counts;
  once.spawn_runs = 1;
  for (const std::string* path : {&options.worker, &options.reference}) {
    if (auto warm = measure_spawn_to_exit(*path, once, inputs); !warm) {
      std::fprintf(stderr, "kiln-worker-bench: %s: %s\n", path->c_str(), warm.error().c_str());
      return 1;
    }
  }

  Samples worker;
  Samples reference;
  for (int rep = 0; rep < options.reps; ++rep) {
    // Alternate which goes first, so neither always runs on a machine the
    // other has just warmed (or heated).
    const bool worker_first = rep % 2 == 0;
    for (const Measurement measurement : kMeasurements) {
      for (const bool is_worker : {worker_first, !worker_first}) {
        const std::string& path = is_worker ? options.worker : options.reference;
        auto taken = take(measurement, path, counts, inputs, is_worker ? worker : reference);
        if (!taken) {
          std::fprintf(stderr, "kiln-worker-bench: %s: %s\n", path.c_str(), taken.error().c_str());
          return 1;
        }
      }
    }
    std::fprintf(stderr, "kiln-worker-bench: repetition %d of %d done\n", rep + 1, options.reps);
  }

  std::printf("pictor-kiln: %s\nreference:   %s\n", options.worker.c_str(),
              options.reference.c_str());
  std::printf(
      "medians of %d repetitions; each: %d round trips (after %d warm-up), %d pipelined "
      "requests, one %zu MiB url, %d spawns, %lld ms idle\n\n",
      options.reps, counts.round_trips, counts.warmup_round_trips, counts.pipelined_requests,
      counts.long_url_bytes >> 20, counts.spawn_runs,
      static_cast<long long>(counts.idle_time.count()));
  print_table(options, figures, worker, reference);
  if (options.samples) print_samples(figures, worker, reference);
  return 0;
}

}  // namespace
}  // namespace kiln::bench

int main(int argc, char** argv) {
  // A worker that dies mid-write must show up as a write error, not end the driver.
  ::signal(SIGPIPE, SIG_IGN);
  const auto options = kiln::bench::parse_options(argc, argv);
  if (!options) {
    std::fputs(kiln::bench::kUsage.data(), stderr);
    return 2;
  }
  return kiln::bench::run(*options);
}
