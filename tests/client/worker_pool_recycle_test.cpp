// Recycling of workers: after a number of replies, after an idle spell and
// above a resident size, a worker is ended and replaced without a request
// lost, sent twice or counted as a retry, and without a restart counted.
// Which worker answered is told by the echo worker's "pid" word.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_worker_logs.hpp"
#include "pictor_kiln/pool_event.hpp"
#include "pictor_kiln/pool_stats.hpp"
#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using client_test::echo_of;
using client_test::echoed;
using client_test::fake_pool;
using client_test::kHandlingLine;
using client_test::Recorder;
using client_test::request_with_url;
using pictor_kiln::PoolOptions;
using pictor_kiln::PoolStats;
using pictor_kiln::Ticket;
using pictor_kiln::WorkerPool;

// The pid of the worker that answered, from a reply to a request with "pid"
// in its url; checks that the reply is the request's own. Empty on failure.
std::string answering_pid(const Ticket& ticket, const std::string& url) {
  const pictor_kiln::RequestResult outcome = ticket.get();
  if (!outcome.ok()) {
    ADD_FAILURE() << url << ": " << outcome.error().text();
    return {};
  }
  const std::string payload = echoed(outcome.value());
  const std::string own = echo_of(url) + " pid ";
  if (payload.rfind(own, 0) != 0) {
    ADD_FAILURE() << url << ": the reply is not its own: " << payload;
    return {};
  }
  return payload.substr(own.size());
}

// The WorkerRecycled events, with their pids and messages.
struct RecycledLog {
  std::mutex mutex;
  std::vector<pictor_kiln::PoolEvent> events;
  void attach(PoolOptions& options) {
    options.on_event = [this](const pictor_kiln::PoolEvent& event) {
      if (event.kind != pictor_kiln::PoolEvent::Kind::WorkerRecycled) return;
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  std::vector<pictor_kiln::PoolEvent> taken() {
    std::lock_guard lock(mutex);
    return events;
  }
};

struct RecycleRun {
  std::size_t requests;
  std::size_t workers;
  std::size_t pipeline_depth;
  std::uint64_t max_requests;
};

// A worker never gives more than its number of replies, even with requests
// written ahead (it takes no more than it has left to answer); with one
// worker the replies fall into runs of that many, one pid each.
TEST(WorkerPoolRecycle, AWorkerGivesItsNumberOfRepliesAndIsReplacedWithNothingLostOrSentTwice) {
  const RecycleRun runs[] = {
      {100, 1, 1, 10},
      {100, 1, 2, 10},
      {60, 3, 2, 3},
      {60, 2, 3, 4},
  };
  for (const RecycleRun& run : runs) {
    SCOPED_TRACE("depth " + std::to_string(run.pipeline_depth) + ", workers " +
                 std::to_string(run.workers));
    Recorder log;
    RecycledLog recycled;
    PoolOptions options = fake_pool("echo", run.workers);
    recycled.attach(options);
    options.pipeline_depth = run.pipeline_depth;
    options.max_requests_per_worker = run.max_requests;
    options.on_log_line = log.sink();
    WorkerPool pool(options);
    std::vector<Ticket> tickets;
    for (std::size_t i = 0; i < run.requests; ++i) {
      tickets.push_back(pool.submit(request_with_url("pid r" + std::to_string(i)), 10s));
    }
    std::map<std::string, std::size_t> replies_by_pid;
    std::string previous;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < run.requests; ++i) {
      const std::string pid = answering_pid(tickets[i], "pid r" + std::to_string(i));
      ++replies_by_pid[pid];
      // With one worker the replies come in order: each pid's in one run.
      if (run.workers == 1 && pid != previous) {
        EXPECT_TRUE(seen.insert(pid).second) << "pid " << pid << " came back";
        previous = pid;
      }
    }
    // No worker gave more; with several, the last ones may have given fewer
    // when the work ran out.
    std::size_t full = 0;
    for (const auto& [pid, replies] : replies_by_pid) {
      EXPECT_LE(replies, run.max_requests) << pid;
      if (replies == run.max_requests) ++full;
    }
    EXPECT_GE(full, run.requests / run.max_requests - run.workers + 1);
    if (run.workers == 1) {
      EXPECT_EQ(full, replies_by_pid.size());
    }

    // Counted with the reply that made it: every worker that gave its last.
    PoolStats stats = pool.stats();
    EXPECT_EQ(stats.workers_recycled, full);
    pool.drain();
    stats = pool.stats();
    EXPECT_EQ(stats.answered, run.requests);
    EXPECT_EQ(stats.failed_total(), 0u);
    EXPECT_EQ(stats.retried, 0u);
    EXPECT_EQ(stats.workers_restarted, 0u);
    EXPECT_EQ(stats.workers_alive, 0u);
    // Each request reached a worker once.
    EXPECT_EQ(log.with_prefix(kHandlingLine).size(), run.requests);
    // One event per recycle, naming the worker that gave its last reply.
    const std::vector<pictor_kiln::PoolEvent> events = recycled.taken();
    EXPECT_EQ(events.size(), full);
    for (const pictor_kiln::PoolEvent& event : events) {
      EXPECT_EQ(replies_by_pid[std::to_string(event.worker_pid)], run.max_requests);
      EXPECT_NE(event.message.find("max_requests_per_worker"), std::string::npos) << event.message;
    }
  }
}

TEST(WorkerPoolRecycle, AnIdleWorkerEndsAndTheNextRequestStartsAnother) {
  Recorder log;
  RecycledLog recycled;
  PoolOptions options = fake_pool("echo");
  options.idle_timeout = 300ms;
  options.on_log_line = log.sink();
  recycled.attach(options);
  WorkerPool pool(options);
  const std::string first = answering_pid(pool.submit(request_with_url("pid a"), 10s), "pid a");

  // Its input closed, the fake worker says so as it ends.
  ASSERT_TRUE(log.wait_for(kiln::kEndOfInputLine, 1));
  EXPECT_EQ(pool.stats().workers_recycled, 1u);

  const std::string second = answering_pid(pool.submit(request_with_url("pid b"), 10s), "pid b");
  EXPECT_NE(second, first);
  pool.drain();
  const PoolStats stats = pool.stats();
  EXPECT_EQ(stats.answered, 2u);
  EXPECT_EQ(stats.workers_restarted, 0u);
  EXPECT_EQ(stats.retried, 0u);
  EXPECT_EQ(stats.workers_started, 2u);
  const std::vector<pictor_kiln::PoolEvent> events = recycled.taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::to_string(events[0].worker_pid), first);
  EXPECT_NE(events[0].message.find("idle_timeout"), std::string::npos) << events[0].message;
}

// A busy worker is never idle: requests that keep coming keep it.
TEST(WorkerPoolRecycle, AWorkerKeptBusyIsNotEndedForIdleness) {
  PoolOptions options = fake_pool("echo");
  options.idle_timeout = 1s;
  WorkerPool pool(options);
  std::set<std::string> pids;
  // Each "slow" request takes 100 ms: twenty of them outlast the idle time-out.
  for (int i = 0; i < 20; ++i) {
    const std::string url = "pid slow " + std::to_string(i);
    pids.insert(answering_pid(pool.submit(request_with_url(url), 10s), url));
  }
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(pool.stats().workers_recycled, 0u);
}

#if defined(__linux__) || defined(_WIN32)
TEST(WorkerPoolRecycle, AWorkerGrownPastTheMemoryLimitIsReplacedAfterItsReply) {
  RecycledLog recycled;
  PoolOptions options = fake_pool("echo");
  recycled.attach(options);
  // Above what the fake worker holds at rest (under the sanitizers too), and
  // below what one "grow" adds.
  options.max_worker_memory = client_test::kGrowBytes / 2;
  WorkerPool pool(options);
  const std::string small = answering_pid(pool.submit(request_with_url("pid 1"), 10s), "pid 1");
  EXPECT_EQ(pool.stats().workers_recycled, 0u);
  // The reply that took it past the limit is delivered.
  const std::string grown =
      answering_pid(pool.submit(request_with_url("pid grow"), 10s), "pid grow");
  EXPECT_EQ(grown, small);
  EXPECT_EQ(pool.stats().workers_recycled, 1u);
  const std::string next = answering_pid(pool.submit(request_with_url("pid 2"), 10s), "pid 2");
  EXPECT_NE(next, grown);
  const PoolStats stats = pool.stats();
  EXPECT_EQ(stats.workers_restarted, 0u);
  EXPECT_EQ(stats.failed_total(), 0u);
  const std::vector<pictor_kiln::PoolEvent> events = recycled.taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::to_string(events[0].worker_pid), grown);
  EXPECT_NE(events[0].message.find("max_worker_memory"), std::string::npos) << events[0].message;
}
#endif

}  // namespace
