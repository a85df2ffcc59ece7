/*
 * Takes each benchmark figure of one worker executable by starting a fresh child through
 * WorkerChild, checking its constructor line, optionally warming it up with typical round trips,
 * and timing requests with monotonic_ns(). Every measurement ends through finish(), so a figure is
 * returned only when the worker answered with the expected bytes and exited with status 1 once its
 * input closed. Any failure goes through fail() and carries the worker's stderr tail. BenchInputs
 * builds all request packets before any clock starts.
 */
#include "worker_figures.hpp"

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "process_stats.hpp"
#include "request_packets.hpp"
#include "worker_child.hpp"

namespace kiln::bench {
namespace {

double ns_to_us(std::int64_t ns) {
  return static_cast<double>(ns) / 1e3;
}
double ns_to_ms(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

std::int64_t cpu_ns(const rusage& usage) {
  const auto of = [](const timeval& t) {
    // tv_usec is in microseconds, so 1 s plus 250 us becomes 1'000'250'000 ns.
    return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1000;
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// A started worker whose constructor line has been read.
Result<std::unique_ptr<WorkerChild>, std::string> start(const std::string& worker) {
  auto child = WorkerChild::spawn(worker);
  // A failed spawn leaves no child to kill, so its message is returned as it is.
  if (!child) return child;
  if (auto line = (*child)->expect(kConstructorLine); !line) {
    return Err{(*child)->fail("constructor line: " + line.error())};
  }
  return child;
}

}  // namespace

Result<std::unique_ptr<WorkerChild>, std::string> start_warmed_up(const Subject& subject) {
  auto child = start(subject.worker);
  if (!child) return child;
  for (int i = 0; i < subject.counts.warmup_round_trips; ++i) {
    if (auto answered = (*child)->round_trip(subject.inputs.typical); !answered) {
      return Err{(*child)->fail("warm-up: " + answered.error())};
    }
  }
  return child;
}

namespace {

// Reads `count` replies in large reads and checks every byte of them.
Result<void, std::string> read_replies(WorkerChild& child, int count) {
  // Replies are fixed in size, so stream byte n must equal reply byte n mod that size; with a
  // 10-byte reply, stream byte 23 is byte 3 of reply 2.
  const std::size_t total = static_cast<std::size_t>(count) * kReplyPacket.size();
  std::vector<char> buffer(64 * 1024);
  std::size_t received = 0;
  while (received < total) {
    // Asking for no more than what remains leaves any bytes after the last reply for finish() to
    // check.
    const std::size_t want = std::min(buffer.size(), total - received);
    auto got = child.read_some(std::span<char>(buffer.data(), want));
    if (!got) return Err{got.error()};
    for (std::size_t i = 0; i < *got; ++i) {
      if (buffer[i] != kReplyPacket[(received + i) % kReplyPacket.size()]) {
        return Err{"reply " + std::to_string((received + i) / kReplyPacket.size()) +
                   " differs from the fixed reply"};
      }
    }
    received += *got;
  }
  return Ok{};
}

}  // namespace

BenchInputs::BenchInputs(const BenchCounts& counts)
    : typical(typical_request_packet()), long_url(long_url_request_packet(counts.long_url_bytes)) {
  // Reserving the full size avoids regrowth while the copies are appended.
  pipelined.reserve(typical.size() * static_cast<std::size_t>(counts.pipelined_requests));
  for (int i = 0; i < counts.pipelined_requests; ++i) pipelined += typical;
}

Result<RoundTripFigures, std::string> measure_round_trips(const Subject& subject) {
  auto started = start_warmed_up(subject);
  if (!started) return Err{started.error()};
  WorkerChild& child = **started;

  // There is one slot per timed round trip, and warm-up trips are not timed.
  std::vector<std::int64_t> latencies(static_cast<std::size_t>(subject.counts.round_trips));
  for (std::int64_t& latency : latencies) {
    const std::int64_t begin = monotonic_ns();
    if (auto answered = child.round_trip(subject.inputs.typical); !answered) {
      return Err{child.fail(answered.error())};
    }
    latency = monotonic_ns() - begin;
  }
  // finish() supplies the lifetime rusage, whose CPU time covers start-up, warm-up and timed trips
  // alike.
  auto end = child.finish();
  if (!end) return Err{child.fail(end.error())};

  RoundTripFigures figures;
  figures.p50_us = ns_to_us(quantile(latencies, 0.50));
  figures.p99_us = ns_to_us(quantile(latencies, 0.99));
  // For example, 100 warm-up and 10000 timed trips with 2 s of CPU give 2e6 us / 10100, about 198
  // us per request.
  const int requests = subject.counts.warmup_round_trips + subject.counts.round_trips;
  figures.cpu_us_per_request = ns_to_us(cpu_ns(end->usage)) / requests;
  return figures;
}

Result<double, std::string> measure_pipelined_throughput(const Subject& subject) {
  auto started = start_warmed_up(subject);
  if (!started) return Err{started.error()};
  WorkerChild& child = **started;

  const std::int64_t begin = monotonic_ns();
  std::optional<std::string> write_failure;
  // The writer has its own thread because writing every packet before reading could block forever
  // once the worker stalls on a full stdout pipe.
  std::thread writer([&] {
    // write_failure is read only after the join, so the two threads never touch it at once.
    if (auto sent = child.write(subject.inputs.pipelined); !sent) write_failure = sent.error();
  });
  auto replies = read_replies(child, subject.counts.pipelined_requests);
  // The elapsed time is taken at the last reply, so the writer's join and the worker's shutdown
  // are not counted.
  const std::int64_t elapsed = monotonic_ns() - begin;
  if (!replies) {
    // Killing the worker first ends the writer's blocked write.
    std::string report = child.fail(replies.error());
    writer.join();
    return Err{std::move(report)};
  }
  writer.join();
  if (write_failure) return Err{child.fail(*write_failure)};
  if (auto end = child.finish(); !end) return Err{child.fail(end.error())};
  // For example, 100000 requests in 0.5 s give 200000 requests per second.
  return subject.counts.pipelined_requests / (static_cast<double>(elapsed) / 1e9);
}

Result<LongUrlFigures, std::string> measure_long_url(const Subject& subject) {
  auto started = start_warmed_up(subject);
  if (!started) return Err{started.error()};
  WorkerChild& child = **started;

  const std::int64_t begin = monotonic_ns();
  if (auto answered = child.round_trip(subject.inputs.long_url); !answered) {
    return Err{child.fail(answered.error())};
  }
  const std::int64_t elapsed = monotonic_ns() - begin;
  // Read while the worker still runs, before finish() reaps it; finish()'s rusage is used when
  // this gives nothing.
  const std::optional<std::uint64_t> peak_kib = peak_rss_kib(child.pid());
  auto end = child.finish();
  if (!end) return Err{child.fail(end.error())};

  LongUrlFigures figures;
  figures.reply_ms = ns_to_ms(elapsed);
  // ru_maxrss is in KiB on Linux too; it serves when /proc is not there.
  const auto kib = peak_kib.value_or(static_cast<std::uint64_t>(end->usage.ru_maxrss));
  // 204800 KiB is 200 MiB.
  figures.peak_rss_mib = static_cast<double>(kib) / 1024;
  return figures;
}

Result<double, std::string> measure_spawn_to_exit(const Subject& subject) {
  std::vector<double> runs_ms;
  for (int run = 0; run < subject.counts.spawn_runs; ++run) {
    // The clock starts before spawn, so process start-up is part of each run.
    const std::int64_t begin = monotonic_ns();
    auto spawned = WorkerChild::spawn(subject.worker);
    if (!spawned) return Err{spawned.error()};
    WorkerChild& child = **spawned;
    // A parent writes its first request as soon as the worker exists.
    if (auto sent = child.write(subject.inputs.typical); !sent)
      return Err{child.fail(sent.error())};
    // The request was written before the constructor line was read, so start-up and the first
    // request overlap in the timing.
    if (auto line = child.expect(kConstructorLine); !line) return Err{child.fail(line.error())};
    if (auto reply = child.expect(kReplyPacket); !reply) return Err{child.fail(reply.error())};
    if (auto end = child.finish(); !end) return Err{child.fail(end.error())};
    runs_ms.push_back(ns_to_ms(monotonic_ns() - begin));
  }
  return median(std::move(runs_ms));
}

Result<double, std::string> measure_idle_cpu(const Subject& subject) {
  auto started = start(subject.worker);
  if (!started) return Err{started.error()};
  WorkerChild& child = **started;
  // One round trip first, so start-up work is done before the idle window is measured.
  if (auto answered = child.round_trip(subject.inputs.typical); !answered) {
    return Err{child.fail(answered.error())};
  }
  const auto before = cpu_time(child.pid());
  std::this_thread::sleep_for(subject.counts.idle_time);
  const auto after = cpu_time(child.pid());
  if (!before || !after) return Err{child.fail("cannot read the worker's CPU-time clock")};
  // Still serving after its rest.
  if (auto answered = child.round_trip(subject.inputs.typical); !answered) {
    return Err{child.fail(answered.error())};
  }
  if (auto end = child.finish(); !end) return Err{child.fail(end.error())};
  // Both readings come from the worker's CPU-time clock, so readings of 12 ms and 12.3 ms give 0.3
  // ms of idle CPU.
  return ns_to_ms((*after - *before).count());
}

}  // namespace kiln::bench
