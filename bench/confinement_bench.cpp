// What confinement costs a worker's start: the real worker started again and
// again, unconfined and confined (every layer, strict) in turn, each timed
// from the call to launch() to its constructor line on standard output, and
// to its exit once its input is closed. The order alternates, so that a
// machine's drift weighs on both alike; the ratio of the medians is the
// figure, with the 10th and 90th percentiles for the spread.
//
//   kiln-confinement-bench [--quick]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench_clock.hpp"
#include "launch/launch.hpp"
#include "own_directory.hpp"
#include "pictor_kiln/protocol/packet.hpp"

namespace {

using kiln::bench::monotonic_ns;
using pictor_kiln::Confinement;

struct StartTimes {
  std::vector<double> greeted_ms;  // launch() to the constructor line
  std::vector<double> ended_ms;    // launch() to its exit after end of input
};

// One start; false when the worker could not be started or did not greet.
bool time_one_start(const std::string& worker, const Confinement& confinement, StartTimes& into) {
  pictor_kiln::detail::LaunchRequest request;
  request.program = worker;
  request.streams[2] = pictor_kiln::detail::StreamSetup::none();
  request.confinement = confinement;
  const std::int64_t began = monotonic_ns();
  auto launched = pictor_kiln::detail::launch(request);
  if (!launched) {
    std::fprintf(stderr, "cannot start %s: %s %s\n", worker.c_str(), launched.error().step,
                 launched.error().reason.c_str());
    return false;
  }
  const std::string_view greeting = kiln::kConstructorLine;
  std::string out;
  char buffer[256];
  while (out.size() <= greeting.size()) {
    const ssize_t n = ::read(launched.value().ends[1].get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  const std::int64_t greeted = monotonic_ns();
  launched.value().ends[0].reset();
  while (::read(launched.value().ends[1].get(), buffer, sizeof buffer) > 0) {
  }
  int status = 0;
  ::waitpid(launched.value().pid, &status, 0);
  const std::int64_t ended = monotonic_ns();
  into.greeted_ms.push_back(static_cast<double>(greeted - began) / 1e6);
  into.ended_ms.push_back(static_cast<double>(ended - began) / 1e6);
  return out.rfind(greeting, 0) == 0;
}

void print_row(const char* name, const std::vector<double>& free,
               const std::vector<double>& confined) {
  using kiln::bench::median;
  using kiln::bench::quantile;
  std::printf("%-22s %8.2f ms (%.2f-%.2f)   %8.2f ms (%.2f-%.2f)   x%.2f\n", name, median(free),
              quantile(free, 0.1), quantile(free, 0.9), median(confined), quantile(confined, 0.1),
              quantile(confined, 0.9), median(confined) / median(free));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int rounds = quick ? 5 : 200;
  const std::string worker = kiln::bench::own_directory() + "/pictor-kiln";
  Confinement confined;
  confined.mode = Confinement::Mode::Strict;
  StartTimes free_times;
  StartTimes confined_times;
  for (int round = 0; round < rounds; ++round) {
    // Alternated, and which goes first alternates too.
    const bool confined_first = round % 2 == 1;
    for (int turn = 0; turn < 2; ++turn) {
      const bool confine = (turn == 0) == confined_first;
      if (!time_one_start(worker, confine ? confined : Confinement{},
                          confine ? confined_times : free_times)) {
        return 1;
      }
    }
  }
  std::printf("%d starts each, median (10th-90th percentile)\n", rounds);
  std::printf("%-22s %-30s %-30s %s\n", "", "unconfined", "confined (strict)", "ratio");
  print_row("to constructor line", free_times.greeted_ms, confined_times.greeted_ms);
  print_row("to exit at end of input", free_times.ended_ms, confined_times.ended_ms);
  return 0;
}
