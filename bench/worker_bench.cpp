// kiln-worker-bench: the worker process measured against two references,
// through real pipes, the way a parent drives it: the same-output reference
// (the worker's own output on one thread with blocking reads and writes) and
// the floor (the least a worker can do).
//
//   kiln-worker-bench [--quick] [--reps N] [--only NAME,...] [--worker PATH]
//                     [--same-output PATH] [--floor PATH] [--markdown] [--samples]
//
// Each repetition takes every figure of the three executables, measurement by
// measurement, in an order that turns round from one repetition to the next;
// the table shows the medians over the repetitions and the ratios between
// them.
// Nothing here fails on a slow figure: the targets are shown, not enforced.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figure_table.hpp"
#include "own_directory.hpp"
#include "scenario_figures.hpp"
#include "worker_figures.hpp"

namespace kiln::bench {
namespace {

// The measurements, each run for both executables before the next begins.
enum class Measurement {
  round_trips,
  pipelined,
  long_url,
  spawn_to_exit,
  idle,
  sparse_1ms,
  sparse_20ms,
  crowd_cores,
  crowd_twice_cores,
  one_cpu
};
struct NamedMeasurement {
  std::string_view name;
  Measurement measurement;
};
constexpr std::array<NamedMeasurement, 10> kMeasurements{{
    {"round-trips", Measurement::round_trips},
    {"pipelined", Measurement::pipelined},
    {"long-url", Measurement::long_url},
    {"spawn", Measurement::spawn_to_exit},
    {"idle", Measurement::idle},
    {"sparse-1ms", Measurement::sparse_1ms},
    {"sparse-20ms", Measurement::sparse_20ms},
    {"crowd", Measurement::crowd_cores},
    {"crowd-2x", Measurement::crowd_twice_cores},
    {"one-cpu", Measurement::one_cpu},
}};

struct Options {
  bool quick = false;
  bool markdown = false;
  bool samples = false;
  int reps = 5;
  std::vector<Measurement> measurements;
  std::array<std::string, kSideCount> executables;
};

constexpr std::string_view kUsage =
    "usage: kiln-worker-bench [--quick] [--reps N] [--only NAME,...] [--worker PATH] "
    "[--same-output PATH] [--floor PATH] [--markdown] [--samples]\n"
    "  --quick        small counts and one repetition: proves the driver and the three run\n"
    "  --reps N       repetitions whose median is shown (default 5; 1 with --quick)\n"
    "  --only         the measurements to take, of: round-trips, pipelined, long-url, spawn,\n"
    "                 idle, sparse-1ms, sparse-20ms, crowd, crowd-2x, one-cpu (default: all)\n"
    "  --worker       the worker to measure (default: pictor-kiln beside this program)\n"
    "  --same-output  the worker's output on one thread (default: kiln-same-output-reference)\n"
    "  --floor        the least a worker can do (default: kiln-reference-worker)\n"
    "  --markdown     print the table as a Markdown table\n"
    "  --samples      after the table, every repetition's value of every figure\n";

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
    } else if (arg == "--only") {
      const char* text = value();
      if (!text) return std::nullopt;
      std::string_view names = text;
      while (!names.empty()) {
        const std::string_view name = names.substr(0, names.find(','));
        names.remove_prefix(std::min(names.size(), name.size() + 1));
        const auto* found = std::find_if(kMeasurements.begin(), kMeasurements.end(),
                                         [&](const auto& m) { return m.name == name; });
        if (found == kMeasurements.end()) return std::nullopt;
        options.measurements.push_back(found->measurement);
      }
    } else if (arg == "--worker" || arg == "--same-output" || arg == "--floor") {
      const char* path = value();
      if (!path) return std::nullopt;
      const Side side = arg == "--worker" ? kWorker : arg == "--floor" ? kFloor : kSameOutput;
      options.executables[side] = path;
    } else {
      return std::nullopt;
    }
  }
  options.reps = reps.value_or(options.quick ? 1 : 5);
  if (options.measurements.empty()) {
    for (const auto& named : kMeasurements) options.measurements.push_back(named.measurement);
  }
  const std::string dir = own_directory();
  constexpr std::array<const char*, kSideCount> kDefaults{
      "/pictor-kiln", "/kiln-same-output-reference", "/kiln-reference-worker"};
  for (std::size_t side = 0; side < kSideCount; ++side) {
    if (options.executables[side].empty()) options.executables[side] = dir + kDefaults[side];
  }
  return options;
}

// The 1-minute load average, as /proc/loadavg gives it: other work on the
// machine slows a multi-threaded worker more than the single-threaded references.
std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (!file) return "unknown";
  std::array<char, 32> first{};
  const bool read = std::fscanf(file, "%31s", first.data()) == 1;
  std::fclose(file);
  return read ? first.data() : "unknown";
}

BenchCounts counts_for(const Options& options) {
  if (options.quick) {
    return {.warmup_round_trips = 20,
            .round_trips = 200,
            .pipelined_requests = 2'000,
            .long_url_bytes = std::size_t{4} << 20,
            .spawn_runs = 2,
            .idle_time = std::chrono::milliseconds(200),
            .sparse_requests_1ms = 20,
            .sparse_requests_20ms = 5,
            .crowd_time = std::chrono::milliseconds(100)};
  }
  return {.warmup_round_trips = 1'000,
          .round_trips = 20'000,
          .pipelined_requests = 200'000,
          .long_url_bytes = std::size_t{64} << 20,
          .spawn_runs = 20,
          .idle_time = std::chrono::seconds(2),
          .sparse_requests_1ms = 2'000,
          .sparse_requests_20ms = 150,
          .crowd_time = std::chrono::seconds(1)};
}

// Runs one measurement of `executable` and adds what it gives to `samples`.
Result<void, std::string> take(Measurement measurement, const Subject& subject, Samples& samples) {
  switch (measurement) {
    case Measurement::round_trips: {
      auto r = measure_round_trips(subject);
      if (!r) return Err{"round trips: " + r.error()};
      samples[kRoundTripP50].push_back(r->p50_us);
      samples[kRoundTripP99].push_back(r->p99_us);
      samples[kCpuPerRequest].push_back(r->cpu_us_per_request);
      return Ok{};
    }
    case Measurement::pipelined: {
      auto r = measure_pipelined_throughput(subject);
      if (!r) return Err{"pipelined: " + r.error()};
      samples[kPipelined].push_back(*r);
      return Ok{};
    }
    case Measurement::long_url: {
      auto r = measure_long_url(subject);
      if (!r) return Err{"long url: " + r.error()};
      samples[kLongUrlTime].push_back(r->reply_ms);
      samples[kLongUrlRss].push_back(r->peak_rss_mib);
      return Ok{};
    }
    case Measurement::spawn_to_exit: {
      auto r = measure_spawn_to_exit(subject);
      if (!r) return Err{"spawn to exit: " + r.error()};
      samples[kSpawnToExit].push_back(*r);
      return Ok{};
    }
    case Measurement::idle: {
      auto r = measure_idle_cpu(subject);
      if (!r) return Err{"idle: " + r.error()};
      samples[kIdleCpu].push_back(*r);
      return Ok{};
    }
    case Measurement::sparse_1ms:
    case Measurement::sparse_20ms: {
      const bool every_ms = measurement == Measurement::sparse_1ms;
      const auto gap = std::chrono::milliseconds(every_ms ? 1 : 20);
      const int requests =
          every_ms ? subject.counts.sparse_requests_1ms : subject.counts.sparse_requests_20ms;
      auto r = measure_sparse(subject, gap, requests);
      if (!r) return Err{"sparse: " + r.error()};
      samples[every_ms ? kSparse1msP50 : kSparse20msP50].push_back(r->p50_us);
      samples[every_ms ? kSparse1msCpu : kSparse20msCpu].push_back(r->cpu_us_per_request);
      return Ok{};
    }
    case Measurement::crowd_cores:
    case Measurement::crowd_twice_cores: {
      const bool twice = measurement == Measurement::crowd_twice_cores;
      const int workers = usable_processors() * (twice ? 2 : 1);
      auto r = measure_crowd(subject, workers);
      if (!r) return Err{std::to_string(workers) + " workers: " + r.error()};
      samples[twice ? kCrowdTwiceCores : kCrowdCores].push_back(*r);
      return Ok{};
    }
    case Measurement::one_cpu: {
      auto r = measure_one_cpu(subject);
      if (!r) return Err{"one CPU: " + r.error()};
      samples[kOneCpu].push_back(*r);
      return Ok{};
    }
  }
  return Ok{};
}

int run(const Options& options) {
  for (const std::string& path : options.executables) {
    if (::access(path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "kiln-worker-bench: %s is not an executable file\n", path.c_str());
      return 1;
    }
  }
  const BenchCounts counts = counts_for(options);
  const BenchInputs inputs(counts);
  const std::vector<Figure> figures = figures_for(counts, usable_processors());

  const std::string load_before = load_average();
  // Warm-up: load the executables and their libraries into the page cache.
  BenchCounts once = counts;
  once.spawn_runs = 1;
  for (const std::string& path : options.executables) {
    if (auto warm = measure_spawn_to_exit({path, once, inputs}); !warm) {
      std::fprintf(stderr, "kiln-worker-bench: %s: %s\n", path.c_str(), warm.error().c_str());
      return 1;
    }
  }

  SideSamples samples;
  for (int rep = 0; rep < options.reps; ++rep) {
    // Forwards in even repetitions and backwards in odd ones, so each of any
    // two sides goes first as often as the other, and none always runs on a
    // machine another has just warmed (or heated).
    std::array<Side, kSideCount> order{kWorker, kSameOutput, kFloor};
    if (rep % 2 == 1) std::reverse(order.begin(), order.end());
    for (const Measurement measurement : options.measurements) {
      for (const Side side : order) {
        const std::string& path = options.executables[side];
        auto taken = take(measurement, {path, counts, inputs}, samples[side]);
        if (!taken) {
          std::fprintf(stderr, "kiln-worker-bench: %s: %s\n", path.c_str(), taken.error().c_str());
          return 1;
        }
      }
    }
    std::fprintf(stderr, "kiln-worker-bench: repetition %d of %d done\n", rep + 1, options.reps);
  }

  for (std::size_t side = 0; side < kSideCount; ++side) {
    std::printf("%-12s %s\n", kSideNames[side], options.executables[side].c_str());
  }
  std::printf(
      "medians of %d repetitions; each: %d round trips (after %d warm-up), %d pipelined "
      "requests, one %zu MiB url, %d spawns, %lld ms idle\n",
      options.reps, counts.round_trips, counts.warmup_round_trips, counts.pipelined_requests,
      counts.long_url_bytes >> 20, counts.spawn_runs,
      static_cast<long long>(counts.idle_time.count()));
  std::printf("load average (1 min) before: %s, after: %s\n\n", load_before.c_str(),
              load_average().c_str());
  print_table(figures, samples, options.markdown);
  if (options.samples) print_samples(figures, samples);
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
