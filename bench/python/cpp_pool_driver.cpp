// kiln-pool-driver: the C++ side of bench/python/pool_throughput.py. Drives a
// WorkerPool exactly as that script drives pictor_kiln.Pool and prints its
// figures as one line of JSON.
//
//   kiln-pool-driver WORKER WORKERS THROUGHPUT_REQUESTS ROUND_TRIPS
//
// throughput: after one warm-up request per worker, one thread submits every
// request and then waits for each reply in turn; requests per second from the
// first submit to the last reply. round trip: requests one at a time, each
// waited for before the next; the median. cpu: this process's CPU time
// (user + system, its threads, not the workers') per request over both;
// peak_kib: its peak resident size (VmHWM: Linux keeps ru_maxrss across exec,
// from the process that started this one).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pictor_kiln/worker_pool.hpp"
#include "pool_request.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void check(const pictor_kiln::RequestResult& outcome) {
  if (!outcome) {
    std::fprintf(stderr, "kiln-pool-driver: %s\n", outcome.error().text().c_str());
    std::exit(1);
  }
}

long peak_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: kiln-pool-driver WORKER WORKERS THROUGHPUT_REQUESTS ROUND_TRIPS\n");
    return 2;
  }
  pictor_kiln::PoolOptions options;
  options.command = {argv[1]};
  options.workers = static_cast<std::size_t>(std::atol(argv[2]));
  const auto requests = static_cast<std::size_t>(std::atol(argv[3]));
  const auto round_trips = static_cast<std::size_t>(std::atol(argv[4]));
  const pictor_kiln::Request request = kiln::bench::typical_pool_request();
  const auto timeout = std::chrono::seconds(60);

  pictor_kiln::WorkerPool pool(options);
  std::vector<pictor_kiln::Ticket> tickets;
  for (std::size_t i = 0; i < pool.size(); ++i) tickets.push_back(pool.submit(request, timeout));
  for (const auto& ticket : tickets) check(ticket.get());
  tickets.clear();
  tickets.reserve(requests);

  const double cpu_before = kiln::bench::cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < requests; ++i) tickets.push_back(pool.submit(request, timeout));
  for (const auto& ticket : tickets) check(ticket.get());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> trips;
  for (std::size_t i = 0; i < round_trips; ++i) {
    const auto sent = Clock::now();
    check(pool.submit(request, timeout).get());
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double cpu = kiln::bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
  std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
  std::printf(
      "{\"requests_per_second\": %.1f, \"round_trip_us\": %.1f, \"cpu_us_per_request\": %.2f, "
      "\"peak_kib\": %ld}\n",
      double(requests) / seconds, trips.empty() ? 0.0 : trips[trips.size() / 2],
      cpu * 1e6 / double(requests + round_trips), peak_kib());
  return 0;
}
