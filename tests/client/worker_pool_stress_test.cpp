// The pool's threads under pressure: many callers, cancels racing replies,
// workers dying while requests pour in, and a pool that goes while retries
// wait for a fresh worker. Counts are bounded and the only time limits are
// generous deadlines; ThreadSanitizer runs these too.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"
#include "processes.hpp"

namespace {

using namespace client_test;

TEST(WorkerPoolStress, CancelRacingItsReplyGivesOneOutcomeAndNoReplyGoesAstray) {
  PoolOptions options = fake_pool("echo", 2);
  options.pipeline_depth = 2;
  WorkerPool pool(options);
  for (int i = 0; i < 400; ++i) {
    const std::string url = "r" + std::to_string(i);
    const Ticket ticket = pool.submit(request_with_url(url), 30s);
    // Cancelled at varying moments: queued, written, as its reply lands, or
    // after (how many of each depends on the machine's speed).
    std::this_thread::sleep_for(std::chrono::microseconds((i % 10) * (i % 7) * 50));
    const bool did_cancel = ticket.cancel();
    const RequestResult outcome = ticket.get();
    if (did_cancel) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind, WorkerErrorKind::Cancelled);
    } else {
      // Its own reply, never that of a request cancelled before it.
      expect_echo(ticket, url);
    }
    EXPECT_EQ(ticket.get().ok(), outcome.ok());
  }
}

// Several threads wait on the same Tickets while their replies stream in,
// some with get() and some with a bounded wait_for(): each waiter hears of
// each reply (a wake-up lost would show as a wait_for() that runs out), and
// all see the same outcome.
TEST(WorkerPoolStress, EveryWaiterOfATicketHearsOfItsReply) {
  PoolOptions options = fake_pool("echo", 2);
  options.pipeline_depth = 2;
  WorkerPool pool(options);
  constexpr int kRequests = 300;
  std::vector<Ticket> tickets;
  for (int i = 0; i < kRequests; ++i) {
    tickets.push_back(pool.submit(request_with_url("w" + std::to_string(i)), 60s));
  }
  std::vector<std::thread> waiters;
  for (int w = 0; w < 4; ++w) {
    waiters.emplace_back([&, bounded = w % 2 == 1] {
      for (int i = 0; i < kRequests; ++i) {
        if (bounded) {
          EXPECT_TRUE(tickets[i].wait_for(30s)) << i;
        }
        expect_echo(tickets[i], "w" + std::to_string(i));
      }
    });
  }
  for (std::thread& waiter : waiters) waiter.join();
}

TEST(WorkerPoolStress, ManyThreadsSubmitWhileWorkersDieAndAreReplaced) {
  const std::size_t threads_before = thread_count();
  {
    PoolOptions options = fake_pool("echo", 3);
    options.retries = 1;
    options.restart_delay = 1ms;
    options.max_restart_delay = 20ms;
    WorkerPool pool(options);
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto fail = [&](std::string what) {
      std::lock_guard lock(failures_mutex);
      failures.push_back(std::move(what));
    };
    std::vector<std::thread> feeders;
    for (int t = 0; t < 4; ++t) {
      feeders.emplace_back([&, t] {
        std::vector<std::pair<std::string, Ticket>> sent;
        for (int i = 0; i < 60; ++i) {
          const std::string url =
              (i % 15 == 7 ? "die " : "") + std::to_string(t) + "-" + std::to_string(i);
          sent.emplace_back(url, pool.submit(request_with_url(url), 60s));
        }
        for (const auto& [url, ticket] : sent) {
          const RequestResult outcome = ticket.get();
          if (url.starts_with("die")) {
            if (outcome.ok() || outcome.error().kind != WorkerErrorKind::Exited) {
              fail(url + ": not Exited");
            }
          } else if (!outcome.ok()) {
            fail(url + ": " + outcome.error().text());
          } else if (client_test::echoed(outcome.value()) != client_test::echo_of(url)) {
            fail(url + ": someone else's reply");
          }
        }
      });
    }
    for (std::thread& feeder : feeders) feeder.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  }
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(client_test::remaining_children(kMargin), std::vector<pid_t>{});
}

TEST(WorkerPoolStress, PoolDestroyedWhileRetriesWaitForAFreshWorker) {
  const std::size_t threads_before = thread_count();
  std::vector<Ticket> tickets;
  Clock::duration destroying{};
  {
    Recorder log;
    PoolOptions options = fake_pool("echo", 2);
    options.retries = 5;
    // Long enough that the destructor finds the slots pausing, with the
    // retries back in the queue.
    options.restart_delay = 2s;
    options.max_restart_delay = 10s;
    options.on_log_line = log.sink();
    auto pool = std::make_unique<WorkerPool>(options);
    // A worker that had answered is replaced at once; a fresh one that dies
    // at once makes its slot pause.
    for (int i = 0; i < 4; ++i) tickets.push_back(pool->submit(request_with_url("die"), 60s));
    for (int i = 0; i < 4; ++i) tickets.push_back(pool->submit(request_with_url("fine"), 60s));
    ASSERT_TRUE(log.wait_for(client_test::kHandlingLine, 2));
    // Both died: their requests are back in the queue and the slots pause.
    // The pool signals no such moment, so its count is looked at.
    const auto waited_from = Clock::now();
    while (pool->stats().retried < 2 && Clock::now() - waited_from < 10s) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(pool->stats().retried, 2u);
    const auto started = Clock::now();
    pool.reset();
    destroying = Clock::now() - started;
  }
  // It did not wait for the pause to end.
  EXPECT_LT(destroying, 1s + kMargin);
  for (const Ticket& ticket : tickets) {
    ASSERT_TRUE(ticket.wait_for(0ms));
    const RequestResult outcome = ticket.get();
    if (!outcome.ok()) {
      EXPECT_TRUE(outcome.error().kind == WorkerErrorKind::ShutDown ||
                  outcome.error().kind == WorkerErrorKind::Exited)
          << outcome.error().text();
    }
  }
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(client_test::remaining_children(kMargin), std::vector<pid_t>{});
}

}  // namespace
