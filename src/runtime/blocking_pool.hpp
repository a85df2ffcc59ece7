// BlockingPool: threads for jobs that block in system calls (reads of
// standard input, writes to standard output).
//
// Threads start on demand, when a job arrives and no thread is idle, and end
// after they have stayed idle for `idle_timeout`. Shutdown wakes every idle
// thread and joins all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "runtime/unique_job.hpp"

namespace kiln {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                        std::size_t max_threads = 512);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job`; a thread that cannot be started is an abnormal stop.
  void submit(UniqueJob job);

  // Wakes every thread, lets queued jobs finish and joins all threads.
  void shutdown();

 private:
  void run_thread(std::list<std::thread>::iterator self);
  void join_finished_locked(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_threads_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<UniqueJob> queue_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;  // ended on their own, not yet joined
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
};

}  // namespace kiln
