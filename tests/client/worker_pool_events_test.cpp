// PoolOptions::on_event and on_worker_log_line: the events of a scripted run
// whose restarts and retries are known, checked against stats(), and the
// process ids they and the log lines carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pictor_kiln/pool_event.hpp"
#include "pictor_kiln/pool_stats.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using client_test::expect_echo;
using client_test::fake_pool;
using client_test::request_with_url;
using pictor_kiln::PoolEvent;
using pictor_kiln::PoolOptions;
using pictor_kiln::PoolStats;
using pictor_kiln::Ticket;
using pictor_kiln::WorkerErrorKind;
using pictor_kiln::WorkerPool;
using Kind = PoolEvent::Kind;

// What the pool's threads hand over, kept in order.
struct EventLog {
  std::mutex mutex;
  std::vector<PoolEvent> events;
  std::vector<std::int64_t> line_pids;

  void attach(PoolOptions& options) {
    options.on_event = [this](const PoolEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
    options.on_worker_log_line = [this](std::size_t, std::int64_t pid, std::string_view) {
      std::lock_guard lock(mutex);
      line_pids.push_back(pid);
    };
  }
  std::vector<PoolEvent> of(Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<PoolEvent> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [kind](const PoolEvent& event) { return event.kind == kind; });
    return found;
  }
};

TEST(WorkerPoolEvents, ScriptedRunsEventsMatchTheStats) {
  // As in WorkerPoolStats.ScriptedRunIsCountedExactly: a worker dies on its
  // third request, five workers in all serve ten requests, four retried.
  PoolOptions options = fake_pool("die-every-3");
  options.pipeline_depth = 1;
  options.retries = 1;
  EventLog log;
  log.attach(options);
  WorkerPool pool(options);
  std::vector<Ticket> tickets;
  for (int i = 0; i < 10; ++i) {
    tickets.push_back(pool.submit(request_with_url("r" + std::to_string(i)), 10s));
  }
  for (int i = 0; i < 10; ++i)
    expect_echo(tickets[static_cast<std::size_t>(i)], "r" + std::to_string(i));

  // Every event is reported before the request it concerns can be answered.
  const PoolStats stats = pool.stats();
  const auto started = log.of(Kind::WorkerStarted);
  const auto restarted = log.of(Kind::WorkerRestarted);
  const auto lost = log.of(Kind::WorkerLost);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started.size() + restarted.size(), stats.workers_started);
  EXPECT_EQ(restarted.size(), stats.workers_restarted);
  EXPECT_EQ(log.of(Kind::RequestRetried).size(), stats.retried);
  EXPECT_EQ(lost.size(), 4u);
  EXPECT_TRUE(log.of(Kind::WorkerKilled).empty());

  // Each worker has a pid of its own; each loss names the worker lost, and
  // why, as its requests' errors do.
  std::vector<std::int64_t> pids{started[0].worker_pid};
  for (const PoolEvent& event : restarted) pids.push_back(event.worker_pid);
  EXPECT_EQ(std::set<std::int64_t>(pids.begin(), pids.end()).size(), pids.size());
  for (std::size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(lost[i].worker_pid, pids[i]);
    EXPECT_NE(lost[i].message.find("ended before replying"), std::string::npos) << lost[i].message;
  }
  {
    std::lock_guard lock(log.mutex);
    ASSERT_FALSE(log.line_pids.empty());
    for (const std::int64_t pid : log.line_pids) {
      EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << pid;
    }
  }

  pool.shutdown();
  const auto ended = log.of(Kind::WorkerEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].worker_pid, pids.back());
}

TEST(WorkerPoolEvents, AWorkerKilledForItsTimeLimitIsReportedAsSuch) {
  PoolOptions options = fake_pool("echo");
  options.retries = 0;
  EventLog log;
  log.attach(options);
  WorkerPool pool(options);
  const auto outcome = pool.submit(request_with_url("hang"), 200ms).get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, WorkerErrorKind::TimedOut);

  const auto killed = log.of(Kind::WorkerKilled);
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].slot, 0u);
  EXPECT_EQ(killed[0].worker_pid, log.of(Kind::WorkerStarted).at(0).worker_pid);
  EXPECT_NE(killed[0].message.find("no reply within"), std::string::npos) << killed[0].message;
  EXPECT_TRUE(log.of(Kind::WorkerLost).empty());
  EXPECT_EQ(std::string(pictor_kiln::to_string(Kind::WorkerKilled)), "WorkerKilled");
}

TEST(WorkerPoolEvents, AnEventHandlerThatThrowsLeavesThePoolServing) {
  PoolOptions options = fake_pool("die-every-2");
  options.pipeline_depth = 1;
  options.on_event = [](const PoolEvent&) { throw std::runtime_error("handler failed"); };
  WorkerPool pool(options);
  for (int i = 0; i < 4; ++i) expect_echo(pool.submit(request_with_url("r"), 10s), "r");
  EXPECT_GE(pool.stats().workers_restarted, 1u);
}

}  // namespace
