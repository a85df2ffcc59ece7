#include "runtime/blocking_pool.hpp"

#include "platform/stack_overflow.hpp"
#include "platform/thread_name.hpp"
#include "platform/threads.hpp"
#include "runtime/spin_wait.hpp"

namespace kiln {

namespace {
// A blocking job makes one system call at a time: a small stack is plenty.
constexpr std::size_t kStackSize = 256 * 1024;
}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout, std::size_t max_threads,
                           std::chrono::microseconds spin)
    : idle_timeout_(idle_timeout), max_threads_(max_threads), spin_(spin) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

Result<void, BlockingPool::Refused> BlockingPool::submit(std::unique_ptr<Job> job) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // Every queued job needs a thread of its own: leave it to an idle one
    // while there are enough of them (a spinning one sees it without being
    // woken), start another one otherwise.
    if (queue_.size() <= idle_) {
      wake = sleepers_ > 0;
    } else if (threads_.size() < max_threads_) {  // else a busy thread will take it
      join_finished();
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      // The new thread touches `self` only under the lock, after this
      // assignment.
      auto started = NativeThread::start(kStackSize, [this, self] { run_thread(self); });
      if (!started) {
        // The job is still last in the queue (nobody takes one without the
        // lock): it goes back to the caller unrun, as if never queued.
        threads_.erase(self);
        Refused refused{std::move(queue_.back()), started.error()};
        queue_.pop_back();
        queued_.store(queue_.size(), std::memory_order_release);
        return Err(std::move(refused));
      }
      *self = std::move(started).value();
    }
  }
  if (wake) wake_.notify_one();
  return Ok{};
}

void BlockingPool::run_thread(std::list<NativeThread>::iterator self) {
  name_current_os_thread("kiln-blocking");
  set_current_thread_name("kiln-blocking");
  // Jobs run here: a stack overflow in one is reported like one on the main
  // thread. (The workers run nothing of the service's.)
  report_stack_overflow_on_this_thread();
  // The next job usually follows at once: a write after each read, a read
  // after each write.
  SpinWaiter next_job(spin_);
  // Whether this thread is counted in idle_ as it takes the lock: after a job
  // (it was counted before hand_back()) and after a spin.
  bool counted_idle = false;
  bool spun = false;
  for (;;) {
    std::unique_ptr<Job> job;
    {
      MutexLock lock(mutex_);
      if (spun) {
        spun = false;
        if (!has_work()) sleep_until_work(lock);
        if (!has_work()) {  // idle for too long
          --idle_;
          leave_to_be_joined(self);
          return;
        }
      }
      if (counted_idle) {
        --idle_;  // counted again below if there is nothing to take
        counted_idle = false;
      }
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
      } else if (shutting_down_) {
        return;
      } else {
        ++idle_;
        counted_idle = true;
      }
    }
    if (!job) {
      next_job.spin_until([this] { return queued_.load(std::memory_order_acquire) > 0; });
      spun = true;
      continue;
    }
    job->run();
    {
      MutexLock lock(mutex_);
      ++idle_;  // free from here on, though hand_back() still runs on it
    }
    counted_idle = true;
    job->hand_back();
    job.reset();  // release what the job held before taking the lock
  }
}

void BlockingPool::sleep_until_work(MutexLock& lock) {
  const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
  ++sleepers_;
  while (!has_work()) {
    if (wake_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
  }
  --sleepers_;
}

void BlockingPool::leave_to_be_joined(std::list<NativeThread>::iterator self) {
  if (!shutting_down_) finished_.splice(finished_.end(), threads_, self);
}

void BlockingPool::join_finished() {
  // A finished thread has left the lock for good; joining cannot deadlock.
  for (auto& thread : finished_) thread.join();
  finished_.clear();
}

void BlockingPool::shutdown() {
  std::list<NativeThread> to_join;
  {
    MutexLock lock(mutex_);
    if (shutting_down_ && threads_.empty() && finished_.empty()) return;
    shutting_down_ = true;
    to_join.splice(to_join.end(), threads_);
    to_join.splice(to_join.end(), finished_);
  }
  wake_.notify_all();
  for (auto& thread : to_join) thread.join();
}

}  // namespace kiln
