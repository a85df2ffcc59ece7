// The run time: where the main task and the blocking jobs run, and shutdown.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "pool_job.hpp"
#include "support/process_probe.hpp"

namespace kiln {
namespace {

using testing::current_thread_id;
using testing::process_threads;

TEST(Runtime, TaskRunsOnTheCallingThreadAndJobsOnOthers) {
  auto runtime = Runtime::build();
  EXPECT_GE(runtime->worker_count(), 1u);
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<int> {
    int total = 0;
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      const auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
      EXPECT_NE(job_thread, caller);
      total += co_await run_blocking([i] { return i; });
    }
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return total;
  };
  EXPECT_EQ(runtime->block_on(task()), 4950);
}

TEST(Runtime, ExceptionsOfJobsReachTheTask) {
  auto runtime = Runtime::build();
  auto task = []() -> asio::awaitable<int> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& error) {
      co_return std::string(error.what()) == "job failed" ? 1 : 2;
    }
    co_return 3;
  };
  EXPECT_EQ(runtime->block_on(task()), 1);
}

TEST(Runtime, ExceptionEndingTheTaskUnwindsItFirst) {
  auto runtime = Runtime::build();
  bool released = false;
  struct Guard {
    bool& flag;
    ~Guard() { flag = true; }
  };
  auto task = [&]() -> asio::awaitable<int> {
    Guard guard{released};
    co_await run_blocking([] { return 0; });
    throw std::logic_error("stop");
  };
  EXPECT_THROW(runtime->block_on(task()), std::logic_error);
  EXPECT_TRUE(released);
}

// The system id of the thread that runs a job on `pool`, taken while the job
// runs, along with whether that thread was then among the process's threads.
// The answer comes from hand_back(), when the thread already counts as free
// again: the caller's next job finds it free.
std::pair<long, bool> thread_of_a_job(BlockingPool& pool) {
  struct Probe final : BlockingPool::Job {
    void run() override {
      id = current_thread_id();
      listed = process_threads().count(id) == 1;
    }
    void hand_back() override { seen.set_value({id, listed}); }
    long id = 0;
    bool listed = false;
    std::promise<std::pair<long, bool>> seen;
  };
  auto probe = std::make_unique<Probe>();
  auto result = probe->seen.get_future();
  EXPECT_TRUE(pool.submit(std::move(probe)).ok());
  return result.get();
}

// Waits until the thread `id` is gone from the process; false if it is still
// there after a minute.
bool ends(long id) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (process_threads().count(id) == 1) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BlockingPool, IdleThreadsEndAndNewOnesStartOnDemand) {
  const std::set<long> before = process_threads();
  // Idle for a millisecond, no spin: a thread ends as soon as it may.
  BlockingPool pool(std::chrono::milliseconds(1), 512, std::chrono::microseconds(0));
#ifndef _WIN32
  // (Wine starts threads of its own in the process, at times of its own, so
  // the whole set is compared on Linux alone.)
  EXPECT_EQ(process_threads(), before) << "threads start only when a job arrives";
#endif
  std::set<long> used;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto [id, listed] = thread_of_a_job(pool);
    EXPECT_TRUE(listed);
    EXPECT_EQ(before.count(id), 0u) << "the job ran on a thread of its own";
    used.insert(id);
    ASSERT_TRUE(ends(id)) << "the idle thread never ended";
    // With that thread gone, the next job needs a new one (checked on the
    // next round: it runs, on a thread that was not there before).
  }
  pool.shutdown();
  for (const long id : used) EXPECT_EQ(process_threads().count(id), 0u);
#ifndef _WIN32
  EXPECT_EQ(process_threads(), before);
#endif
}

TEST(BlockingPool, AThreadStaysWhileItIsNotIdleForLong) {
  // Ten minutes of idling allowed: back-to-back jobs share one thread.
  BlockingPool pool(std::chrono::minutes(10), 512, std::chrono::microseconds(0));
  const long first = thread_of_a_job(pool).first;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(thread_of_a_job(pool).first, first);
}

TEST(BlockingPool, ConcurrentJobsEachGetAThread) {
  // Two jobs that wait for each other only finish if both run at once.
  BlockingPool pool;
  std::atomic<int> arrived = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 2; ++i) {
    testing::submit_function(pool, [&] {
      arrived++;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (arrived.load() == 2) done++;
    });
  }
  pool.shutdown();
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace kiln
