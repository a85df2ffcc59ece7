// The run time: where the main task and the blocking jobs run, and shutdown.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kiln {
namespace {

TEST(Runtime, TaskRunsOnTheCallingThreadAndJobsOnOthers) {
  auto runtime = Runtime::build();
  EXPECT_GE(runtime->worker_count(), 1u);
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<int> {
    int total = 0;
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      const auto job_thread =
          co_await run_blocking([] { return std::this_thread::get_id(); });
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

TEST(BlockingPool, IdleThreadsEndAndNewOnesStartOnDemand) {
  BlockingPool pool(std::chrono::milliseconds(20));
  std::atomic<int> ran = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) pool.submit([&ran] { ran++; });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // let them idle out
  }
  pool.shutdown();
  EXPECT_EQ(ran.load(), 24);
}

TEST(BlockingPool, ConcurrentJobsEachGetAThread) {
  // Two jobs that wait for each other only finish if both run at once.
  BlockingPool pool;
  std::atomic<int> arrived = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 2; ++i) {
    pool.submit([&] {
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
