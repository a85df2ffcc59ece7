// What a request's time limit covers: a worker's time on it, not its wait in
// the queue nor behind another request in the same worker's stream. Slow but
// healthy workers finish far more queued work than fits in one time-out; the
// separate queue time-out fails a request without harming a worker; limits
// too large for the clock mean none; and a cancelled queued request lets go
// of its bytes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

#include "exit_statuses.hpp"
#include "pictor_kiln/pool_stats.hpp"
#include "pictor_kiln/worker.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"
#include "processes.hpp"
#include "programs.hpp"
#include "support/sanitized.hpp"

namespace {

using namespace client_test;

// 400 requests of 100 ms on 8 workers are 5 s of work, two and a half times
// the 2 s each request may take: the last ones wait far longer than their
// limit, and a limit that counted the queue would fail them.
TEST(WorkerPoolTimeLimit, SlowButHealthyWorkersFinishFarMoreQueuedWorkThanOneTimeOut) {
  PoolOptions options = fake_pool("echo", 8);
  WorkerPool pool(options);
  const std::vector<Ticket> tickets = submit_numbered(pool, "slow ", 400, 2s);
  expect_numbered_echoes(tickets, "slow ");
  const PoolStats stats = pool.stats();
  EXPECT_EQ(stats.answered, 400u);
  EXPECT_EQ(stats.failed_total(), 0u);
  // No healthy worker was killed.
  EXPECT_EQ(stats.workers_restarted, 0u);
  EXPECT_GT(stats.queue_wait.p99, 2s);
}

TEST(WorkerPoolTimeLimit, RequestWaitingPastTheQueueTimeOutFailsAloneAndTheWorkerLives) {
  Recorder log;
  PoolOptions options = fake_pool("echo");
  options.pipeline_depth = 1;
  options.queue_timeout = 300ms;
  options.on_log_line = log.sink();
  WorkerPool pool(options);
  // A worker may take longer than the queue time-out to start (under Wine
  // it does): the warm-up is sent again until the worker has taken one.
  std::uint64_t warm_up_timed_out = 0;
  for (;;) {
    const RequestResult warm_up = pool.submit(request_with_url("warm-up"), 5s).get();
    if (warm_up.ok() || warm_up.error().kind != WorkerErrorKind::QueueTimedOut) {
      ASSERT_TRUE(warm_up.ok()) << warm_up.error().text();
      break;
    }
    ASSERT_LT(++warm_up_timed_out, 100u) << "the worker never started";
  }
  // Holds the only worker, well within its own limit.
  const Ticket slow_one = pool.submit(request_with_url("hang"), 30s);
  const auto started = Clock::now();
  const Ticket waiting = pool.submit(request_with_url("waiting"), 30s);
  const RequestResult outcome = waiting.get();
  EXPECT_LT(Clock::now() - started, 300ms + kMargin);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, WorkerErrorKind::QueueTimedOut);
  EXPECT_EQ(outcome.error().message, "the request waited more than 300 ms for a worker");
  EXPECT_FALSE(outcome.error().exit_status);

  // The worker holding the other request was left alone.
  EXPECT_FALSE(slow_one.wait_for(0ms));
  const PoolStats stats = pool.stats();
  EXPECT_EQ(stats.failed_with(WorkerErrorKind::QueueTimedOut), warm_up_timed_out + 1);
  EXPECT_EQ(stats.workers_started, 1u);
  EXPECT_EQ(stats.workers_alive, 1u);
  EXPECT_EQ(log.with_prefix("[pictor-kiln] Handling request").size(), 2u);
}

TEST(WorkerPoolTimeLimit, HungRequestFailsAloneAndThoseWrittenBehindItAreServed) {
  // One worker holding two requests: the hung one first, the next written
  // behind it. Only the hung one is worked on past its limit.
  PoolOptions options = fake_pool("echo");
  options.pipeline_depth = 2;
  options.retries = 1;
  WorkerPool pool(options);
  expect_echo(pool.submit(request_with_url("warm-up"), 5s), "warm-up");
  const auto started = Clock::now();
  const Ticket hung = pool.submit(request_with_url("hang"), 1s);
  std::vector<Ticket> behind;
  for (int i = 0; i < 6; ++i) {
    behind.push_back(pool.submit(request_with_url("slow " + std::to_string(i)), 1s));
  }
  const RequestResult outcome = hung.get();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + kMargin);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, WorkerErrorKind::TimedOut) << outcome.error().text();
  EXPECT_EQ(outcome.error().exit_status, client_test::killed_status());
  for (int i = 0; i < 6; ++i) {
    expect_echo(behind[static_cast<std::size_t>(i)], "slow " + std::to_string(i));
  }
  const PoolStats stats = pool.stats();
  EXPECT_EQ(stats.failed_total(), 1u);
  EXPECT_EQ(stats.failed_with(WorkerErrorKind::TimedOut), 1u);
  // The hung request was not tried again; the one written behind it was.
  EXPECT_EQ(stats.retried, 1u);
  EXPECT_EQ(stats.workers_restarted, 1u);
}

TEST(WorkerPoolTimeLimit, LimitsTooLargeForTheClockMeanNoLimit) {
  for (const std::chrono::milliseconds limit :
       {std::chrono::milliseconds::max(), std::chrono::milliseconds::max() - 1ms,
        std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 1000)}) {
    SCOPED_TRACE(limit.count());
    PoolOptions options = fake_pool("echo");
    options.start_timeout = limit;
    options.end_timeout = limit;
    options.queue_timeout = limit;
    WorkerPool pool(options);
    expect_echo(pool.submit(request_with_url("first"), limit), "first");
    expect_echo(pool.submit(request_with_url("slow second"), limit), "slow second");
    EXPECT_EQ(pool.stats().workers_restarted, 0u);

    pictor_kiln::WorkerOptions worker_options;
    worker_options.executable = client_test::fake_worker_program();
    worker_options.arguments = {"echo"};
    worker_options.timeout = limit;
    pictor_kiln::Worker worker(worker_options);
    ASSERT_TRUE(worker.start().ok());
    const RequestResult reply = worker.send(request_with_url("slow"));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(client_test::echoed(reply.value()), client_test::echo_of("slow"));
    EXPECT_TRUE(worker.finish().ok());
  }
}

#ifdef __linux__
using kiln::testing::kSanitized;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(WorkerPoolTimeLimit, CancelledQueuedRequestsLetGoOfTheirBytesAtOnce) {
  if (kSanitized) GTEST_SKIP() << "resident size is the sanitizer's allocator's";
  client_test::Recorder log;
  PoolOptions options = fake_pool("echo");
  options.pipeline_depth = 1;
  options.on_log_line = log.sink();
  WorkerPool pool(options);
  const Ticket stuck = pool.submit(request_with_url("hang"), 60s);
  // The worker holds the hung request: everything after it stays queued.
  ASSERT_TRUE(log.wait_for(client_test::kHandlingLine, 1));
  const std::string body(16 << 10, 'x');
  // Warmed up with the same sizes, so that the allocator's own growth is
  // not counted.
  for (int i = 0; i < 100; ++i) pool.submit_body(body, 60s).cancel();
  const std::size_t before = resident_bytes();
  // 20,000 of them would hold 328 MiB if each kept its packet in the queue.
  for (int i = 0; i < 20'000; ++i) {
    const Ticket ticket = pool.submit_body(body, 60s);
    ASSERT_TRUE(ticket.cancel());
  }
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, before + (std::size_t{32} << 20))
      << "grew by " << (after - before) / 1024 << " KiB";
  EXPECT_EQ(pool.stats().queued, 0u);
  EXPECT_FALSE(stuck.wait_for(0ms));
}

TEST(WorkerPoolTimeLimit, AHeldRequestKeepsItsBytesOnlyWhileARetryCouldUseThem) {
  if (kSanitized) GTEST_SKIP() << "resident size is the sanitizer's allocator's";
  // Large enough to be given back to the system as soon as it is freed.
  constexpr std::size_t kBody = std::size_t{64} << 20;
  for (const int retries : {0, 1}) {
    SCOPED_TRACE(retries);
    client_test::Recorder log;
    PoolOptions options = fake_pool("echo");
    options.pipeline_depth = 1;
    options.retries = retries;
    options.on_log_line = log.sink();
    WorkerPool pool(options);
    const std::size_t before = resident_bytes();
    const Ticket stuck = pool.submit_body("hang" + std::string(kBody, 'x'), 60s);
    // The worker has read all of it, and hangs holding it.
    ASSERT_TRUE(log.wait_for(client_test::kHandlingLine, 1));
    const std::size_t after = resident_bytes();
    if (retries == 0) {
      EXPECT_LT(after, before + kBody / 2) << "grew by " << (after - before) / 1024 << " KiB";
    } else {
      EXPECT_GT(after, before + kBody / 2) << "grew by " << (after - before) / 1024 << " KiB";
    }
    EXPECT_FALSE(stuck.wait_for(0ms));
  }
}
#endif

}  // namespace
