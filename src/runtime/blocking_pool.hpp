// BlockingPool: threads for jobs that block in system calls (reads of
// standard input, writes to standard output).
//
// Threads start on demand, when a job arrives and no thread is idle, and end
// after they have stayed idle for `idle_timeout`. Shutdown wakes every idle
// thread and joins all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "common/result.hpp"
#include "common/unique_job.hpp"
#include "platform/native_thread.hpp"

namespace kiln {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                        std::size_t max_threads = 512,
                        std::chrono::microseconds spin = std::chrono::microseconds(50));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // A job in two steps: run() does the blocking work; hand_back() then
  // delivers the result. The thread counts as free again before hand_back()
  // runs, so whoever receives the result and submits the next job at once
  // finds it free instead of starting another thread.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual void hand_back() {}
  };

  // A job for which no thread was free and the system refused a new one:
  // the job, not run, and the system's error code.
  struct Refused {
    std::unique_ptr<Job> job;
    int error;
  };

  // Queues `job`, or gives it back when it would need a thread that the
  // system refuses.
  Result<void, Refused> submit(std::unique_ptr<Job> job);
  // The same for a plain function; a refused thread is an abnormal stop.
  void submit(UniqueJob job);

  // Wakes every thread, lets queued jobs finish and joins all threads.
  void shutdown();

 private:
  void run_thread(std::list<NativeThread>::iterator self);
  void join_finished_locked(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_threads_;
  // How long a thread that has just finished a job looks for the next one
  // before it sleeps: the service hands out its jobs back to back.
  const std::chrono::microseconds spin_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::list<NativeThread> threads_;
  std::list<NativeThread> finished_;  // ended on their own, not yet joined
  std::size_t idle_ = 0;      // threads without a job, spinning or asleep
  std::size_t sleepers_ = 0;  // of those, the ones asleep on wake_
  std::atomic<std::size_t> queued_ = 0;  // queue_.size(), readable without the lock
  bool shutting_down_ = false;
};

}  // namespace kiln
