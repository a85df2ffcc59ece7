/*
 * Measures a worker under three kinds of load: requests paced on a fixed schedule, many workers
 * each driven by its own thread, and one worker with its driver pinned to a single processor. Each
 * measurement starts warmed-up children through `start_warmed_up` before any timing begins. It
 * then drives them with `round_trip` calls and ends each one with `finish`. Failures are passed
 * through the child's `fail`. Timed runs share an atomic stop flag that the counting loop in
 * `ping_pong` polls between round trips.
 */
#include "scenario_figures.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "process_stats.hpp"
#include "worker_child.hpp"

namespace kiln::bench {
namespace {

void sleep_until_ns(std::int64_t deadline_ns) {
  const timespec until{.tv_sec = deadline_ns / 1'000'000'000,
                       .tv_nsec = deadline_ns % 1'000'000'000};
  // The deadline is absolute, so retrying after a non-zero return, such as an interruption, does
  // not lengthen the wait.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
}

// Round trips on `child` until `stop` is set; how many were answered.
Result<std::int64_t, std::string> ping_pong(WorkerChild& child, const BenchInputs& inputs,
                                            const std::atomic<bool>& stop) {
  std::int64_t answered = 0;
  // The flag is only polled between round trips, so a round trip in flight when it is set still
  // completes and is counted.
  while (!stop.load(std::memory_order_relaxed)) {
    if (auto reply = child.round_trip(inputs.typical); !reply) return Err{reply.error()};
    ++answered;
  }
  return answered;
}

// Confines the calling thread, and so every thread and process it starts from
// now on, to one processor, and gives the old mask back when it ends.
class OneProcessor {
 public:
  OneProcessor() {
    ::pthread_getaffinity_np(::pthread_self(), sizeof(previous_), &previous_);
    // Takes the lowest-numbered processor of the current mask.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &previous_)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  ~OneProcessor() { ::pthread_setaffinity_np(::pthread_self(), sizeof(previous_), &previous_); }

 private:
  cpu_set_t previous_{};
};

}  // namespace

int usable_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Falls back to 1 when the mask cannot be read, so crowd sizes are never zero.
  if (::sched_getaffinity(0, sizeof(mask), &mask) != 0) return 1;
  return std::max(1, CPU_COUNT(&mask));
}

Result<SparseFigures, std::string> measure_sparse(const Subject& subject,
                                                  std::chrono::microseconds gap, int requests) {
  auto started = start_warmed_up(subject);
  if (!started) return Err{started.error()};
  WorkerChild& child = **started;

  const std::int64_t gap_ns = std::chrono::nanoseconds(gap).count();
  // The first gap lets the worker settle after its warm-up, as it would
  // between two requests of a user.
  std::int64_t next = monotonic_ns() + gap_ns;
  const auto cpu_before = cpu_time(child.pid());
  std::vector<std::int64_t> latencies(static_cast<std::size_t>(requests));
  for (std::int64_t& latency : latencies) {
    sleep_until_ns(next);
    const std::int64_t begin = monotonic_ns();
    if (auto answered = child.round_trip(subject.inputs.typical); !answered) {
      return Err{child.fail(answered.error())};
    }
    latency = monotonic_ns() - begin;
    next += gap_ns;
  }
  const auto cpu_after = cpu_time(child.pid());
  // The CPU-time reads are checked only after the loop, so a failed read does not disturb the
  // paced run.
  if (!cpu_before || !cpu_after) return Err{child.fail("cannot read the worker's CPU-time clock")};
  if (auto end = child.finish(); !end) return Err{child.fail(end.error())};

  SparseFigures figures;
  // Latencies are in nanoseconds, so dividing by 1e3 gives microseconds.
  figures.p50_us = static_cast<double>(quantile(latencies, 0.50)) / 1e3;
  figures.cpu_us_per_request =
      static_cast<double>((*cpu_after - *cpu_before).count()) / 1e3 / requests;
  return figures;
}

Result<double, std::string> measure_crowd(const Subject& subject, int workers) {
  std::vector<std::unique_ptr<WorkerChild>> children;
  // Every worker is started and warmed up before the clock starts, so start-up falls outside the
  // timed window.
  for (int i = 0; i < workers; ++i) {
    auto started = start_warmed_up(subject);
    if (!started) return Err{started.error()};
    children.push_back(std::move(*started));
  }
  std::atomic<bool> stop = false;
  std::vector<std::optional<Result<std::int64_t, std::string>>> answered(children.size());
  std::vector<std::thread> parents;
  const std::int64_t begin = monotonic_ns();
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Each thread writes only its own slot, and the slots are read only after every join.
    parents.emplace_back([&, i] { answered[i] = ping_pong(*children[i], subject.inputs, stop); });
  }
  std::this_thread::sleep_for(subject.counts.crowd_time);
  stop = true;
  for (auto& parent : parents) parent.join();
  // Elapsed time includes the last round trips that finished after the stop. For example, 30000
  // answers in 1.02 s gives about 29400 requests per second.
  const std::int64_t elapsed = monotonic_ns() - begin;

  std::int64_t total = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!*answered[i]) return Err{children[i]->fail(answered[i]->error())};
    total += answered[i]->value();
    if (auto end = children[i]->finish(); !end) return Err{children[i]->fail(end.error())};
  }
  return static_cast<double>(total) / (static_cast<double>(elapsed) / 1e9);
}

Result<double, std::string> measure_one_cpu(const Subject& subject) {
  // The worker and the driver's stderr thread start after this, on the same processor.
  OneProcessor confined;
  auto started = start_warmed_up(subject);
  if (!started) return Err{started.error()};
  WorkerChild& child = **started;

  std::atomic<bool> stop = false;
  std::optional<Result<std::int64_t, std::string>> answered;
  const std::int64_t begin = monotonic_ns();
  // The timer shares the processor too, but it sleeps until the end.
  std::thread timer([&] {
    std::this_thread::sleep_for(subject.counts.crowd_time);
    stop = true;
  });
  // The counting runs on this thread while the timer sleeps, so the two do not compete for the
  // single processor until the stop.
  answered = ping_pong(child, subject.inputs, stop);
  timer.join();
  const std::int64_t elapsed = monotonic_ns() - begin;
  if (!*answered) return Err{child.fail(answered->error())};
  if (auto end = child.finish(); !end) return Err{child.fail(end.error())};
  return static_cast<double>(answered->value()) / (static_cast<double>(elapsed) / 1e9);
}

}  // namespace kiln::bench
