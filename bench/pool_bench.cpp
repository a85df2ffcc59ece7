// kiln-pool-bench: a WorkerPool of N workers fed by one thread, measured
// against pools of as many of each reference worker driven the same way.
//
//   kiln-pool-bench [--quick] [--reps N] [--requests N] [--depth K] [--worker PATH]
//                   [--same-output PATH] [--floor PATH]
//
// Each row is one way of driving workers, taken of three executables: the
// worker, the same-output reference (the worker's output on one thread,
// blocking) and the floor (the least a worker can do). The pool rows, for
// N = 1, the number of processors and twice that: one thread submits every
// request at once and then waits for each reply in turn. Figures: requests
// per second (from the first submit to the last reply) and CPU time per
// request, the pool's threads and the workers together, from the pool's start
// to its end (so worker start-up is in it). The client code is the same for
// all three, so the differences are the workers'. Each repetition takes a row
// of all three before the next row, forwards in even repetitions and
// backwards in odd ones. Nothing fails on a slow figure; a request that fails
// ends the run with status 1.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_clock.hpp"
#include "own_directory.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "ratios.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
};

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

pictor_kiln::Request typical_request() {
  pictor_kiln::Request request;
  request.url = "file:///srv/photos/2024/holiday/" + std::string(48, 'p') + ".jpg";
  auto& t = request.transformation.emplace();
  t.effects.resize(3);
  t.rotation = 90;
  t.insets_top = 0.25f;
  t.flip_mode = 1;
  return request;
}

// Runs `requests` requests through a pool of `workers` started with `program`;
// exits on a failed request.
Figures measure_pool(const std::string& program, std::size_t workers, std::size_t depth,
                     std::size_t requests) {
  const double cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  const pictor_kiln::Request request = typical_request();
  Clock::duration busy{};
  {
    pictor_kiln::PoolOptions options;
    options.command = {program};
    options.workers = workers;
    options.pipeline_depth = depth;
    pictor_kiln::WorkerPool pool(options);
    // Every worker answers once before the clock starts.
    std::vector<pictor_kiln::Ticket> warm;
    for (std::size_t i = 0; i < workers; ++i)
      warm.push_back(pool.submit(request, std::chrono::seconds(30)));
    for (const auto& ticket : warm) (void)ticket.get().value();

    const auto start = Clock::now();
    std::vector<pictor_kiln::Ticket> tickets;
    tickets.reserve(requests);
    for (std::size_t i = 0; i < requests; ++i) {
      tickets.push_back(pool.submit(request, std::chrono::seconds(60)));
    }
    for (const auto& ticket : tickets) {
      if (const auto outcome = ticket.get(); !outcome) {
        std::fprintf(stderr, "kiln-pool-bench: %s: %s\n", program.c_str(),
                     outcome.error().text().c_str());
        std::exit(1);
      }
    }
    busy = Clock::now() - start;
  }
  const double cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  const double seconds = std::chrono::duration<double>(busy).count();
  return {double(requests) / seconds, cpu * 1e6 / double(requests + workers)};
}

// One line of the tables: a way of driving workers, taken of each executable.
struct Row {
  std::string name;
  std::function<Figures(const std::string& program)> measure;
};

enum Side { kWorker, kSameOutput, kFloor, kSideCount };
constexpr std::array<const char*, kSideCount> kSideNames{"pictor-kiln", "same-output", "floor"};

// Every repetition's figures of one row, per side.
struct RowSamples {
  std::array<std::vector<double>, kSideCount> requests_per_second;
  std::array<std::vector<double>, kSideCount> cpu_us_per_request;
};

// One Markdown table of one figure: medians per side, then the ratios of
// each repetition's figures (median, lowest and highest).
void print_table(const char* figure, const std::vector<Row>& rows,
                 const std::vector<RowSamples>& samples,
                 std::array<std::vector<double>, kSideCount> RowSamples::*of, int decimals) {
  std::printf("\n%s\n\n", figure);
  std::printf(
      "| row | pictor-kiln | same-output | floor | threading: pictor-kiln / same-output "
      "| work: same-output / floor | pictor-kiln / floor |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& by_side = samples[i].*of;
    std::printf("| %s", rows[i].name.c_str());
    for (const auto& values : by_side)
      std::printf(" | %.*f", decimals, kiln::bench::median(values));
    for (const auto& [over, under] : {std::pair{kWorker, kSameOutput},
                                      std::pair{kSameOutput, kFloor}, std::pair{kWorker, kFloor}}) {
      const auto each = kiln::bench::ratios(by_side[over], by_side[under]);
      std::printf(" | %s", kiln::bench::format_ratios(each, true).c_str());
    }
    std::printf(" |\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int reps = 3;
  std::size_t requests = 20'000;
  std::size_t depth = pictor_kiln::PoolOptions{}.pipeline_depth;
  const std::string dir = kiln::bench::own_directory();
  std::array<std::string, kSideCount> programs{
      dir + "/pictor-kiln", dir + "/kiln-same-output-reference", dir + "/kiln-reference-worker"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--reps" && value && std::atoi(value) > 0) {
      reps = std::atoi(argv[++i]);
    } else if (arg == "--requests" && value && std::atol(value) > 0) {
      requests = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--depth" && value && std::atol(value) > 0) {
      depth = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--worker" && value) {
      programs[kWorker] = argv[++i];
    } else if (arg == "--same-output" && value) {
      programs[kSameOutput] = argv[++i];
    } else if (arg == "--floor" && value) {
      programs[kFloor] = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: kiln-pool-bench [--quick] [--reps N] [--requests N] [--depth K] "
                   "[--worker PATH] [--same-output PATH] [--floor PATH]\n");
      return 2;
    }
  }
  if (quick) {
    requests = 50;
    reps = 1;
  }
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());

  // Another way of driving workers is one more entry here.
  std::vector<Row> rows;
  for (const std::size_t n : {std::size_t{1}, cores, 2 * cores}) {
    rows.push_back({"pool of " + std::to_string(n), [=](const std::string& program) {
                      return measure_pool(program, n, depth, requests);
                    }});
  }

  std::vector<RowSamples> samples(rows.size());
  for (int rep = 0; rep < reps; ++rep) {
    std::array<Side, kSideCount> order{kWorker, kSameOutput, kFloor};
    if (rep % 2 == 1) std::reverse(order.begin(), order.end());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const Side side : order) {
        const Figures figures = rows[i].measure(programs[side]);
        samples[i].requests_per_second[side].push_back(figures.requests_per_second);
        samples[i].cpu_us_per_request[side].push_back(figures.cpu_us_per_request);
      }
    }
    std::fprintf(stderr, "kiln-pool-bench: repetition %d of %d done\n", rep + 1, reps);
  }

  for (std::size_t side = 0; side < kSideCount; ++side) {
    std::printf("%-12s %s\n", kSideNames[side], programs[side].c_str());
  }
  std::printf("medians of %d repetitions of %zu requests per row, pipeline depth %zu\n", reps,
              requests, depth);
  print_table("requests/s", rows, samples, &RowSamples::requests_per_second, 0);
  print_table("CPU per request (\u00b5s)", rows, samples, &RowSamples::cpu_us_per_request, 1);
  return 0;
}
