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
// backwards in odd ones.
//
// Then kiln-send against the library: for the same N, kiln-send with N
// workers reads the same request as JSON lines from a file and prints every
// reply as JSON, against a pool of N workers fed as above; both timed from
// start (the workers' start included) to the last reply, kiln-send with
// --quiet (the pool keeps no log lines either) and with the workers' log
// lines passed on to a file; the order alternates between repetitions too.
// Nothing fails on a slow figure; a request that fails ends the run with
// status 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_clock.hpp"
#include "own_directory.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_request.hpp"
#include "ratios.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
};

// Runs `requests` requests through a pool of `workers` started with `program`;
// exits on a failed request.
Figures measure_pool(const std::string& program, std::size_t workers, std::size_t depth,
                     std::size_t requests) {
  const double cpu_before =
      kiln::bench::cpu_seconds(RUSAGE_SELF) + kiln::bench::cpu_seconds(RUSAGE_CHILDREN);
  const pictor_kiln::Request request = kiln::bench::typical_pool_request();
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
  const double cpu = kiln::bench::cpu_seconds(RUSAGE_SELF) +
                     kiln::bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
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

// The typical request as kiln-send reads it.
const char* const kTypicalRequestJson =
    R"({"url": "file:///srv/photos/2024/holiday/pppppppppppppppppppppppppppppppppppppppppppppppp.jpg",)"
    R"( "transformation": {"effects": [{}, {}, {}], "rotation": 90, "insets_top": 0.25,)"
    R"( "flip_mode": 1}})";

// Requests per second of a pool of `workers`, from its construction to the
// last reply: as kiln-send is timed.
double pool_whole_run(const std::string& program, std::size_t workers, std::size_t requests) {
  const pictor_kiln::Request request = kiln::bench::typical_pool_request();
  const auto start = Clock::now();
  {
    pictor_kiln::PoolOptions options;
    options.command = {program};
    options.workers = workers;
    pictor_kiln::WorkerPool pool(options);
    std::vector<pictor_kiln::Ticket> tickets;
    tickets.reserve(requests);
    for (std::size_t i = 0; i < requests; ++i) {
      tickets.push_back(pool.submit(request, std::chrono::seconds(60)));
    }
    for (const auto& ticket : tickets) {
      if (const auto outcome = ticket.get(); !outcome) {
        std::fprintf(stderr, "kiln-pool-bench: %s\n", outcome.error().text().c_str());
        std::exit(1);
      }
    }
  }
  return double(requests) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Requests per second of kiln-send with `workers`, from its start to its
// end, reading `input` (one request per line) and writing to files in `dir`.
double kiln_send_run(const std::string& kiln_send, const std::string& worker, std::size_t workers,
                     const std::string& input, std::size_t requests, bool quiet,
                     const std::string& dir) {
  const std::string out_path = dir + "/kiln-pool-bench-out.jsonl";
  const std::string err_path = dir + "/kiln-pool-bench-err.txt";
  const std::string count = std::to_string(workers);
  std::vector<const char*> argv = {kiln_send.c_str(), "--worker", worker.c_str(), "--workers",
                                   count.c_str()};
  if (quiet) argv.push_back("--quiet");
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kiln_send.c_str(), &actions, nullptr,
                                    const_cast<char* const*>(argv.data()), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) {
    std::fprintf(stderr, "kiln-pool-bench: cannot run %s\n", kiln_send.c_str());
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream out(out_path);
  std::size_t lines = 0;
  for (std::string line; std::getline(out, line);) lines += line.starts_with("{\"report\"");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || lines != requests) {
    std::fprintf(stderr, "kiln-pool-bench: kiln-send answered %zu of %zu requests (see %s)\n",
                 lines, requests, err_path.c_str());
    std::exit(1);
  }
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return double(requests) / seconds;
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

  // kiln-send against the library, with the same worker.
  const std::string kiln_send = dir + "/kiln-send";
  const std::string scratch = std::filesystem::temp_directory_path().string() +
                              "/kiln-pool-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(scratch);
  const std::string input = scratch + "/in.jsonl";
  {
    std::ofstream lines(input);
    for (std::size_t i = 0; i < requests; ++i) lines << kTypicalRequestJson << '\n';
  }
  std::printf(
      "\nkiln-send against the library's pool, requests/s (medians; ratios: median, lowest and "
      "highest)\n\n| workers | pool | kiln-send --quiet | ratio | kiln-send, log lines to a file "
      "| ratio |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (const std::size_t n : {std::size_t{1}, cores, 2 * cores}) {
    std::vector<double> pool, quiet, logging;
    for (int rep = 0; rep < reps; ++rep) {
      const auto run_pool = [&] { pool.push_back(pool_whole_run(programs[kWorker], n, requests)); };
      const auto run_send = [&] {
        quiet.push_back(
            kiln_send_run(kiln_send, programs[kWorker], n, input, requests, true, scratch));
        logging.push_back(
            kiln_send_run(kiln_send, programs[kWorker], n, input, requests, false, scratch));
      };
      if (rep % 2 == 0) {
        run_pool();
        run_send();
      } else {
        run_send();
        run_pool();
      }
    }
    std::printf("| %zu | %.0f | %.0f | %s | %.0f | %s |\n", n, kiln::bench::median(pool),
                kiln::bench::median(quiet),
                kiln::bench::format_ratios(kiln::bench::ratios(quiet, pool), true).c_str(),
                kiln::bench::median(logging),
                kiln::bench::format_ratios(kiln::bench::ratios(logging, pool), true).c_str());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
