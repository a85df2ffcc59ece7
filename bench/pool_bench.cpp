// kiln-pool-bench: the parent side measured alone. WorkerPool against the
// hand-written parent (bench/reference_parent.hpp: one epoll loop, two
// requests per worker, the packet encoded once), and against the same
// parent with a caller (each reply decoded and taken by a thread that waits
// for it, as a library's caller does), all driving the same workers: the
// reference worker (the least a worker can do) and the real one.
//
//   kiln-pool-bench [--quick] [--reps N] [--requests N] [--worker PATH] [--floor PATH]
//                   [--row TEXT] [--parent pool|hand-written|hand-written-with-caller]
//
// Rows: N = 1, the number of processors, twice that, and as many as the
// processors with the whole run (the parent and its workers) on one CPU;
// each with every request submitted at once, and trickled through a window
// of N in flight (a new request for each reply); --row keeps those whose
// name holds TEXT ("N=1, window"), for a look at one row alone; --parent
// runs that parent alone (no ratios, no memory or kiln-send figures), for a
// profile of one side. The workers
// are started and have each answered before the figures start, and are
// ended after they stop, so start-up and shutdown are in no figure.
// Figures, of this process alone (never its workers): requests per second,
// CPU time per request (getrusage RUSAGE_SELF: every thread of the parent),
// context switches per request (voluntary and involuntary, RUSAGE_SELF),
// read- and write-type system calls per request (syscr + syscw of
// /proc/self/io; waits such as poll and epoll_wait, and signal-mask calls,
// are not counted by the kernel there) and the peak resident size's growth
// over the run. Each repetition takes the three parents back to back, each
// in every place in turn; the ratios are of each repetition's own figures.
//
// Then the memory a request costs the pool while it is outstanding, beyond
// its packet; then kiln-send against the hand-written parent.
// Nothing fails on a slow figure; a request that fails ends the run with
// status 1.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_clock.hpp"
#include "own_directory.hpp"
#include "parent_usage.hpp"
#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_request.hpp"
#include "ratios.hpp"
#include "reference_parent.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
  double switches_per_request = 0;
  double calls_per_request = 0;
  double peak_growth_kib = 0;
};

// Figures of `requests` between two readings taken around `busy`.
Figures figures_between(const kiln::bench::ParentUsage& before,
                        const kiln::bench::ParentUsage& after, Clock::duration busy,
                        std::size_t requests) {
  const double count = double(requests);
  return {count / std::chrono::duration<double>(busy).count(),
          (after.cpu_seconds - before.cpu_seconds) * 1e6 / count,
          double(after.switches - before.switches) / count,
          double(after.read_write_calls - before.read_write_calls) / count,
          double(after.peak_rss_kib) - double(before.rss_kib)};
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kiln-pool-bench: %s\n", what.c_str());
  std::exit(1);
}

// How requests come to the parent: all at once, or through a window of N in flight.
enum class Feed { AllAtOnce, Window };

Figures measure_pool(const std::string& program, std::size_t workers, Feed feed,
                     std::size_t requests) {
  const pictor_kiln::Request request = kiln::bench::typical_pool_request();
  pictor_kiln::PoolOptions options;
  options.command = {program};
  options.workers = workers;
  pictor_kiln::WorkerPool pool(options);
  // Every worker is up before the clock starts.
  std::vector<pictor_kiln::Ticket> warm;
  for (std::size_t i = 0; i < 2 * workers; ++i)
    warm.push_back(pool.submit(request, std::chrono::seconds(30)));
  for (const auto& ticket : warm) {
    if (const auto outcome = ticket.get(); !outcome) fail(program + ": " + outcome.error().text());
  }
  warm.clear();

  kiln::bench::reset_peak_rss();
  const kiln::bench::ParentUsage before = kiln::bench::parent_usage();
  const auto start = Clock::now();
  if (feed == Feed::AllAtOnce) {
    std::vector<pictor_kiln::Ticket> tickets;
    tickets.reserve(requests);
    for (std::size_t i = 0; i < requests; ++i) {
      tickets.push_back(pool.submit(request, std::chrono::seconds(60)));
    }
    for (const auto& ticket : tickets) {
      if (const auto outcome = ticket.get(); !outcome)
        fail(program + ": " + outcome.error().text());
    }
  } else {
    auto created = pictor_kiln::CompletionQueue::create();
    if (!created) fail(created.error());
    pictor_kiln::CompletionQueue done = std::move(created).value();
    std::size_t submitted = 0;
    for (; submitted < std::min(workers, requests); ++submitted)
      (void)pool.submit(request, std::chrono::seconds(60), done, submitted);
    for (std::size_t answered = 0; answered < requests; ++answered) {
      const auto completion = done.next(std::chrono::seconds(60));
      if (!completion || !completion->result) fail(program + ": a request failed");
      if (submitted < requests)
        (void)pool.submit(request, std::chrono::seconds(60), done, submitted++);
    }
  }
  const auto busy = Clock::now() - start;
  const kiln::bench::ParentUsage after = kiln::bench::parent_usage();
  return figures_between(before, after, busy, requests);
}

Figures measure_reference(const std::string& program, std::size_t workers, Feed feed,
                          std::size_t requests, kiln::bench::ReferenceParent::Caller caller) {
  const std::string packet =
      kiln::packet_bytes(pictor_kiln::encode_request(kiln::bench::typical_pool_request()));
  std::string error;
  const auto parent = kiln::bench::ReferenceParent::start(program, workers, error);
  if (!parent || !parent->run(packet, 2 * workers, 2 * workers, error))
    fail(program + ": " + error);
  const std::size_t window = feed == Feed::AllAtOnce ? requests : workers;
  kiln::bench::reset_peak_rss();
  const kiln::bench::ParentUsage before = kiln::bench::parent_usage();
  const auto start = Clock::now();
  if (!parent->run(packet, requests, window, error, caller)) fail(program + ": " + error);
  const auto busy = Clock::now() - start;
  const kiln::bench::ParentUsage after = kiln::bench::parent_usage();
  return figures_between(before, after, busy, requests);
}

// Runs `run` with this thread, and so the pool's threads and every worker
// started meanwhile, on one CPU; the CPUs allowed before come back after.
template <class Run>
Figures on_one_cpu(Run run) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ::sched_setaffinity(0, sizeof one, &one);
  const Figures figures = run();
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  return figures;
}

struct Row {
  std::string name;
  std::size_t workers;
  bool one_cpu;
  Feed feed;
};

enum Parent { kPool, kReference, kReferenceWithCaller, kParentCount };
constexpr const char* kParentNames[kParentCount] = {"pool", "hand-written",
                                                    "hand-written-with-caller"};

// Every repetition's figures of one row and worker, per parent.
struct Samples {
  std::array<std::vector<Figures>, kParentCount> of;
};

std::vector<double> pick(const std::vector<Figures>& figures, double Figures::*field) {
  std::vector<double> values;
  for (const Figures& f : figures) values.push_back(f.*field);
  return values;
}

struct Column {
  const char* name;
  double Figures::*field;
  int decimals;
};

// One table: the pool against `reference`, a column group per figure.
void print_table(const std::vector<Row>& rows, const std::vector<Samples>& samples,
                 Parent reference, const char* reference_name, std::span<const Column> columns) {
  std::printf("\n| row |");
  for (const Column& column : columns)
    std::printf(" %s: pool | %s | ratio |", column.name, reference_name);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < columns.size(); ++i) std::printf("---:|---:|---:|");
  std::printf("\n");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::printf("| %s |", rows[r].name.c_str());
    for (const Column& column : columns) {
      const auto pool = pick(samples[r].of[kPool], column.field);
      const auto other = pick(samples[r].of[reference], column.field);
      std::printf(" %.*f | %.*f | %s |", column.decimals, kiln::bench::median(pool),
                  column.decimals, kiln::bench::median(other),
                  kiln::bench::format_ratios(kiln::bench::ratios(pool, other), true).c_str());
    }
    std::printf("\n");
  }
}

void print_tables(const char* worker, const std::vector<Row>& rows,
                  const std::vector<Samples>& samples) {
  const Column columns[] = {{"requests/s", &Figures::requests_per_second, 0},
                            {"parent CPU/request (\u00b5s)", &Figures::cpu_us_per_request, 1},
                            {"context switches/request", &Figures::switches_per_request, 2},
                            {"read+write calls/request", &Figures::calls_per_request, 2},
                            {"peak RSS growth (KiB)", &Figures::peak_growth_kib, 0}};
  std::printf(
      "\nworker: %s (medians; pool / hand-written: median, lowest and highest of the "
      "repetitions' ratios)\n",
      worker);
  print_table(rows, samples, kReference, "hand-written", columns);
  std::printf(
      "\nworker: %s, the same runs against the hand-written parent with a caller (each reply "
      "decoded and taken by a thread that waits for it, and submits through the window)\n",
      worker);
  print_table(rows, samples, kReferenceWithCaller, "with a caller",
              std::span<const Column>(columns).first(3));
  std::fflush(stdout);
}

// Bytes the pool holds per outstanding request beyond its packet: requests
// queued for a worker that never greets, counted by the allocator.
double bytes_per_outstanding_request() {
  pictor_kiln::PoolOptions options;
  options.command = {"/bin/sleep", "60"};
  options.workers = 1;
  options.start_timeout = std::chrono::seconds(60);
  pictor_kiln::WorkerPool pool(options);
  const std::string body = pictor_kiln::encode_request(kiln::bench::typical_pool_request());
  constexpr std::size_t kCount = 10'000;
  std::vector<pictor_kiln::Ticket> tickets;
  tickets.reserve(kCount);
  const std::size_t before = ::mallinfo2().uordblks;
  for (std::size_t i = 0; i < kCount; ++i) {
    tickets.push_back(pool.submit_body(body, std::chrono::seconds(60)));
  }
  const std::size_t after = ::mallinfo2().uordblks;
  const double packet = double(kiln::kPacketHeaderSize + body.size());
  return double(after - before) / double(kCount) - packet;
}

// The typical request as kiln-send reads it.
const char* const kTypicalRequestJson =
    R"({"url": "file:///srv/photos/2024/holiday/pppppppppppppppppppppppppppppppppppppppppppppppp.jpg",)"
    R"( "transformation": {"effects": [{}, {}, {}], "rotation": 90, "insets_top": 0.25,)"
    R"( "flip_mode": 1}})";

// The hand-written parent's whole run, as kiln-send is measured: from the
// workers' start to their end, CPU time of the parent and its workers.
Figures reference_whole_run(const std::string& program, std::size_t workers, std::size_t requests) {
  const double cpu_before =
      kiln::bench::cpu_seconds(RUSAGE_SELF) + kiln::bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  {
    const std::string packet =
        kiln::packet_bytes(pictor_kiln::encode_request(kiln::bench::typical_pool_request()));
    std::string error;
    const auto parent = kiln::bench::ReferenceParent::start(program, workers, error);
    if (!parent || !parent->run(packet, requests, requests, error)) fail(program + ": " + error);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = kiln::bench::cpu_seconds(RUSAGE_SELF) +
                     kiln::bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  Figures figures;
  figures.requests_per_second = double(requests) / seconds;
  figures.cpu_us_per_request = cpu * 1e6 / double(requests);
  return figures;
}

// kiln-send with `workers`, from its start to its end, reading `input` (one
// request per line) and writing to files in `dir`: requests per second, and
// CPU time per request of kiln-send and its workers (wait4's count).
Figures kiln_send_run(const std::string& kiln_send, const std::string& worker, std::size_t workers,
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
  rusage usage{};
  if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid) {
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
  const auto cpu = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  Figures figures;
  figures.requests_per_second = double(requests) / seconds;
  figures.cpu_us_per_request = (cpu(usage.ru_utime) + cpu(usage.ru_stime)) * 1e6 / double(requests);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int reps = 3;
  std::size_t requests = 20'000;
  const std::string dir = kiln::bench::own_directory();
  std::string worker = dir + "/pictor-kiln";
  std::string floor = dir + "/kiln-reference-worker";
  std::string only_rows;
  std::string only_parent;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--reps" && value && std::atoi(value) > 0) {
      reps = std::atoi(argv[++i]);
    } else if (arg == "--requests" && value && std::atol(value) > 0) {
      requests = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--worker" && value) {
      worker = argv[++i];
    } else if (arg == "--floor" && value) {
      floor = argv[++i];
    } else if (arg == "--row" && value) {
      only_rows = argv[++i];
    } else if (arg == "--parent" && value &&
               std::find_if(std::begin(kParentNames), std::end(kParentNames),
                            [&](const char* name) { return name == std::string_view(value); }) !=
                   std::end(kParentNames)) {
      only_parent = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: kiln-pool-bench [--quick] [--reps N] [--requests N] [--worker PATH] "
                   "[--floor PATH] [--row TEXT] "
                   "[--parent pool|hand-written|hand-written-with-caller]\n");
      return 2;
    }
  }
  if (quick) {
    requests = 50;
    reps = 1;
  }
  // The hand-written parent writes to workers that may have gone; the pool
  // never raises SIGPIPE either way.
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());

  std::vector<Row> rows;
  for (const Feed feed : {Feed::AllAtOnce, Feed::Window}) {
    const char* how = feed == Feed::AllAtOnce ? "all at once" : "window of N";
    for (const std::size_t n : {std::size_t{1}, cores, 2 * cores}) {
      rows.push_back({"N=" + std::to_string(n) + ", " + how, n, false, feed});
    }
    rows.push_back({"N=" + std::to_string(cores) + " on one CPU, " + how, cores, true, feed});
  }
  std::erase_if(rows,
                [&](const Row& row) { return row.name.find(only_rows) == std::string::npos; });

  std::printf("medians of %d repetitions of %zu requests per row, %zu processors\n", reps, requests,
              cores);
  for (const std::string& program : {floor, worker}) {
    std::vector<Samples> samples(rows.size());
    for (int rep = 0; rep < reps; ++rep) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        // Each parent takes each place in turn.
        std::array<Parent, kParentCount> order{kPool, kReference, kReferenceWithCaller};
        std::rotate(order.begin(), order.begin() + rep % kParentCount, order.end());
        if (rep % 2 == 1) std::reverse(order.begin(), order.end());
        for (const Parent parent : order) {
          if (!only_parent.empty() && only_parent != kParentNames[parent]) continue;
          const auto run = [&] {
            using Caller = kiln::bench::ReferenceParent::Caller;
            if (parent == kPool) return measure_pool(program, row.workers, row.feed, requests);
            return measure_reference(program, row.workers, row.feed, requests,
                                     parent == kReference ? Caller::None : Caller::Waiting);
          };
          samples[r].of[parent].push_back(row.one_cpu ? on_one_cpu(run) : run());
        }
      }
      std::fprintf(stderr, "kiln-pool-bench: %s: repetition %d of %d done\n", program.c_str(),
                   rep + 1, reps);
    }
    if (only_parent.empty()) {
      print_tables(program.c_str(), rows, samples);
      continue;
    }
    const Parent alone = Parent(
        std::find(std::begin(kParentNames), std::end(kParentNames), std::string_view(only_parent)) -
        std::begin(kParentNames));
    std::printf("\nworker: %s, %s alone (medians)\n", program.c_str(), only_parent.c_str());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::vector<Figures>& of = samples[r].of[alone];
      std::printf(
          "%s: %.0f requests/s, %.1f \u00b5s CPU, %.2f context switches, %.2f read+write calls "
          "per request\n",
          rows[r].name.c_str(), kiln::bench::median(pick(of, &Figures::requests_per_second)),
          kiln::bench::median(pick(of, &Figures::cpu_us_per_request)),
          kiln::bench::median(pick(of, &Figures::switches_per_request)),
          kiln::bench::median(pick(of, &Figures::calls_per_request)));
    }
  }
  if (!only_parent.empty()) return 0;

  std::printf("\nmemory per outstanding request in the pool, beyond its packet: %.0f bytes\n",
              bytes_per_outstanding_request());

  // kiln-send against the hand-written parent, with the real worker.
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
      "\nkiln-send --quiet against the hand-written parent, worker %s, whole runs (start-up "
      "included; CPU of the parent and its workers; medians, ratios: median, lowest and "
      "highest)\n\n| workers | requests/s: kiln-send | hand-written | ratio | CPU/request "
      "(\u00b5s): "
      "kiln-send | hand-written | ratio |\n|---:|---:|---:|---:|---:|---:|---:|\n",
      worker.c_str());
  for (const std::size_t n : {std::size_t{1}, cores, 2 * cores}) {
    std::vector<Figures> sent, reference;
    for (int rep = 0; rep < reps; ++rep) {
      const auto run_send = [&] {
        sent.push_back(kiln_send_run(kiln_send, worker, n, input, requests, true, scratch));
      };
      const auto run_reference = [&] {
        reference.push_back(reference_whole_run(worker, n, requests));
      };
      if (rep % 2 == 0) {
        run_send();
        run_reference();
      } else {
        run_reference();
        run_send();
      }
    }
    const auto rate_send = pick(sent, &Figures::requests_per_second);
    const auto rate_reference = pick(reference, &Figures::requests_per_second);
    const auto cpu_send = pick(sent, &Figures::cpu_us_per_request);
    const auto cpu_reference = pick(reference, &Figures::cpu_us_per_request);
    std::printf(
        "| %zu | %.0f | %.0f | %s | %.1f | %.1f | %s |\n", n, kiln::bench::median(rate_send),
        kiln::bench::median(rate_reference),
        kiln::bench::format_ratios(kiln::bench::ratios(rate_send, rate_reference), true).c_str(),
        kiln::bench::median(cpu_send), kiln::bench::median(cpu_reference),
        kiln::bench::format_ratios(kiln::bench::ratios(cpu_send, cpu_reference), true).c_str());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
