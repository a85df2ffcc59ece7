// WorkerPool::stats(): counts checked exactly against a scripted run whose
// restarts and retries are known in advance, latencies against known sleeps,
// and the histogram behind the percentiles against its stated resolution.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pictor_kiln/pool_stats.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool/latency_histogram.hpp"
#include "pool_fixtures.hpp"

namespace {

using namespace client_test;
using pictor_kiln::detail::LatencyHistogram;

TEST(WorkerPoolStats, ScriptedRunIsCountedExactly) {
  // One worker that dies on its third request: each worker answers two, and
  // the third goes back to the queue for the next worker, which answers it.
  //   worker 1: r0 r1 (dies on r2)   worker 2: r2 r3 (dies on r4)
  //   worker 3: r4 r5 (dies on r6)   worker 4: r6 r7 (dies on r8)
  //   worker 5: r8 r9
  PoolOptions options = fake_pool("die-every-3");
  options.pipeline_depth = 1;
  options.retries = 1;
  WorkerPool pool(options);
  const PoolStats fresh = pool.stats();
  EXPECT_EQ(fresh.answered, 0u);
  EXPECT_EQ(fresh.service_time.p50, 0us);

  const std::vector<Ticket> tickets = submit_numbered(pool, "slow r", 10, 10s);
  expect_numbered_echoes(tickets, "slow r");

  const PoolStats stats = pool.stats();
  EXPECT_EQ(stats.queued, 0u);
  EXPECT_EQ(stats.held, 0u);
  EXPECT_EQ(stats.answered, 10u);
  EXPECT_EQ(stats.failed_total(), 0u);
  EXPECT_EQ(stats.retried, 4u);
  EXPECT_EQ(stats.workers_started, 5u);
  EXPECT_EQ(stats.workers_restarted, 4u);
  EXPECT_EQ(stats.workers_alive, 1u);
  // Each take of a request is a queue wait; each reply a service time.
  EXPECT_EQ(stats.queue_wait.samples, 14u);
  EXPECT_EQ(stats.service_time.samples, 10u);
  // Every reply came 100 ms after its request was read.
  EXPECT_GE(stats.service_time.p50, 100ms);
  EXPECT_LT(stats.service_time.p50, 1s);
  EXPECT_GE(stats.service_time.p99, stats.service_time.p50);
  // The last requests waited behind at least seven slow ones.
  EXPECT_GE(stats.queue_wait.p99, 700ms);
  EXPECT_LT(stats.queue_wait.p99, 30s);

  pool.shutdown();
  const PoolStats ended = pool.stats();
  EXPECT_EQ(ended.workers_alive, 0u);
  EXPECT_EQ(ended.answered, 10u);
}

TEST(WorkerPoolStats, FailuresAreCountedByKindAndWhatIsPendingShows) {
  PoolOptions options = fake_pool("echo");
  options.pipeline_depth = 1;
  options.retries = 0;
  WorkerPool pool(options);
  EXPECT_EQ(pool.submit(request_with_url("die"), 10s).get().error().kind, WorkerErrorKind::Exited);
  const Ticket hung = pool.submit(request_with_url("hang"), 30s);
  std::vector<Ticket> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.submit(request_with_url("q"), 30s));
  EXPECT_TRUE(queued[0].cancel());
  // The worker holds the hung request (once it has taken it), the other two wait.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pool.stats().held != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker never took the request";
    ASSERT_FALSE(hung.wait_for(10ms));
  }
  const PoolStats pending = pool.stats();
  EXPECT_EQ(pending.queued, 2u);
  EXPECT_EQ(pending.failed_with(WorkerErrorKind::Exited), 1u);
  EXPECT_EQ(pending.failed_with(WorkerErrorKind::Cancelled), 1u);
  pool.shutdown();
  const PoolStats ended = pool.stats();
  EXPECT_EQ(ended.queued, 0u);
  EXPECT_EQ(ended.held, 0u);
  EXPECT_EQ(ended.failed_with(WorkerErrorKind::ShutDown), 3u);
  EXPECT_EQ(ended.failed_total(), 5u);
  EXPECT_EQ(ended.answered, 0u);
}

TEST(LatencyHistogram, PercentilesAreBucketUpperBoundsWithinAQuarter) {
  // Each time lands in a bucket whose upper bound is not below it and at
  // most 25% above it.
  for (const std::uint64_t us :
       {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{4}, std::uint64_t{7}, std::uint64_t{8},
        std::uint64_t{999}, std::uint64_t{100'000}, std::uint64_t{123'456'789}}) {
    SCOPED_TRACE(us);
    const std::uint64_t bound = LatencyHistogram::upper_bound(LatencyHistogram::bucket_of(us));
    EXPECT_GE(bound, us);
    EXPECT_LE(bound, us + us / 4);
  }
  // Neighbouring buckets meet without a gap.
  for (std::size_t i = 1; i < LatencyHistogram::kBuckets; ++i) {
    EXPECT_EQ(LatencyHistogram::bucket_of(LatencyHistogram::upper_bound(i - 1) + 1), i);
  }

  LatencyHistogram histogram;
  EXPECT_EQ(histogram.quantile(0.5), 0us);
  // 90 fast samples, 9 slow ones and one very slow one.
  for (int i = 0; i < 90; ++i) histogram.add(1ms);
  for (int i = 0; i < 9; ++i) histogram.add(100ms);
  histogram.add(10s);
  const pictor_kiln::LatencyPercentiles p = histogram.percentiles();
  EXPECT_EQ(p.samples, 100u);
  EXPECT_GE(p.p50, 1ms);
  EXPECT_LE(p.p50, 1250us);
  EXPECT_GE(p.p90, 1ms);
  EXPECT_LE(p.p90, 1250us);
  EXPECT_GE(p.p99, 100ms);
  EXPECT_LE(p.p99, 125ms);
  EXPECT_GE(histogram.quantile(1.0), 10s);
  // Times past the last bucket, and below 1 µs, are kept at the ends.
  histogram.add(std::chrono::hours(24 * 365 * 10));
  histogram.add(0ns);
  EXPECT_EQ(histogram.samples(), 102u);
}

}  // namespace
