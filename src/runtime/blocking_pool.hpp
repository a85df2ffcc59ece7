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

#include "pictor_kiln/protocol/aborting_result.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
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
  Result<void, Refused> submit(std::unique_ptr<Job> job) KILN_EXCLUDES(mutex_);

  // Wakes every thread, lets queued jobs finish and joins all threads.
  void shutdown() KILN_EXCLUDES(mutex_);

 private:
  void run_thread(std::list<NativeThread>::iterator self) KILN_EXCLUDES(mutex_);
  bool has_work() const KILN_REQUIRES(mutex_) { return !queue_.empty() || shutting_down_; }
  // Sleeps on wake_ until there is work or the thread has idled for
  // idle_timeout_.
  void sleep_until_work(MutexLock& lock) KILN_REQUIRES(mutex_);
  // Leaves a thread that ends on its own to be joined by the next submit or
  // shutdown; at shutdown, shutdown() holds every handle already.
  void leave_to_be_joined(std::list<NativeThread>::iterator self) KILN_REQUIRES(mutex_);
  void join_finished() KILN_REQUIRES(mutex_);

  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_threads_;
  // How long a thread that has just finished a job looks for the next one
  // before it sleeps: the service hands out its jobs back to back.
  const std::chrono::microseconds spin_;

  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_ KILN_GUARDED_BY(mutex_);
  std::list<NativeThread> threads_ KILN_GUARDED_BY(mutex_);
  // Ended on their own, not yet joined.
  std::list<NativeThread> finished_ KILN_GUARDED_BY(mutex_);
  // Threads without a job, spinning or asleep.
  std::size_t idle_ KILN_GUARDED_BY(mutex_) = 0;
  // Of those, the ones asleep on wake_.
  std::size_t sleepers_ KILN_GUARDED_BY(mutex_) = 0;
  bool shutting_down_ KILN_GUARDED_BY(mutex_) = false;
  std::atomic<std::size_t> queued_ = 0;  // queue_.size(), readable without the lock
};

}  // namespace kiln
