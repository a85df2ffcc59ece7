// kiln-pool-bench: a WorkerPool of N workers fed by one thread, measured
// against a pool of as many reference workers driven the same way.
//
//   kiln-pool-bench [--quick] [--requests N] [--depth K] [--worker PATH] [--reference PATH]
//
// For N = 1, the number of processors and twice that, one thread submits
// every request at once and then waits for each reply in turn. Figures:
// requests per second (from the first submit to the last reply) and CPU time
// per request, the pool's threads and the workers together, from the pool's
// start to its end (so worker start-up is in it). Both pools use the same
// client code, so the difference is the workers'. Nothing fails on a slow
// figure; a request that fails ends the run with status 1.
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "own_directory.hpp"
#include "pictor_kiln/worker_pool.hpp"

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
Figures measure(const std::string& program, std::size_t workers, std::size_t depth,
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

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::size_t requests = 20'000;
  std::size_t depth = pictor_kiln::PoolOptions{}.pipeline_depth;
  const std::string dir = kiln::bench::own_directory();
  std::string worker = dir + "/pictor-kiln";
  std::string reference = dir + "/kiln-reference-worker";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--requests" && value && std::atol(value) > 0) {
      requests = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--depth" && value && std::atol(value) > 0) {
      depth = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--worker" && value) {
      worker = argv[++i];
    } else if (arg == "--reference" && value) {
      reference = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: kiln-pool-bench [--quick] [--requests N] [--depth K] [--worker PATH] "
                   "[--reference PATH]\n");
      return 2;
    }
  }
  if (quick) requests = 50;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());

  std::printf(
      "| workers | pictor-kiln requests/s | reference requests/s | ratio "
      "| pictor-kiln CPU/request (µs) | reference CPU/request (µs) | ratio |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const std::size_t n : {std::size_t{1}, cores, 2 * cores}) {
    const Figures ours = measure(worker, n, depth, requests);
    const Figures theirs = measure(reference, n, depth, requests);
    std::printf("| %zu | %.0f | %.0f | %.2f× | %.1f | %.1f | %.2f× |\n", n,
                ours.requests_per_second, theirs.requests_per_second,
                ours.requests_per_second / theirs.requests_per_second, ours.cpu_us_per_request,
                theirs.cpu_us_per_request, ours.cpu_us_per_request / theirs.cpu_us_per_request);
    std::fflush(stdout);
  }
  return 0;
}
