#include "runtime/blocking_pool.hpp"

#include <system_error>

#include "platform/os_error.hpp"
#include "platform/threads.hpp"
#include "runtime/abnormal_stop.hpp"

namespace kiln {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout, std::size_t max_threads)
    : idle_timeout_(idle_timeout), max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(UniqueJob job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  // Every queued job needs a thread of its own: wake an idle one while there
  // are enough of them, start another one otherwise.
  if (queue_.size() <= idle_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (threads_.size() >= max_threads_) return;  // a busy thread will take it
  join_finished_locked(lock);
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self] { run_thread(self); });
  } catch (const std::system_error& error) {
    threads_.erase(self);
    lock.unlock();
    stop_abnormally(std::string("OS can't spawn worker thread: ") +
                    os_error_message(error.code().value()));
  }
}

void BlockingPool::run_thread(std::list<std::thread>::iterator self) {
  name_current_os_thread("kiln-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queue_.empty()) {
      UniqueJob job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = UniqueJob();  // release what the job held before taking the lock
      lock.lock();
    }
    if (shutting_down_) break;
    ++idle_;
    const bool has_work =
        wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || shutting_down_; });
    --idle_;
    if (!has_work) break;  // idle for too long
  }
  // Leave this thread's handle to be joined by the next submit or shutdown;
  // at shutdown, shutdown() holds every handle already.
  if (!shutting_down_) finished_.splice(finished_.end(), threads_, self);
}

void BlockingPool::join_finished_locked(std::unique_lock<std::mutex>&) {
  // A finished thread has left the lock for good; joining cannot deadlock.
  for (auto& thread : finished_) thread.join();
  finished_.clear();
}

void BlockingPool::shutdown() {
  std::list<std::thread> to_join;
  {
    std::unique_lock lock(mutex_);
    if (shutting_down_ && threads_.empty() && finished_.empty()) return;
    shutting_down_ = true;
    to_join.splice(to_join.end(), threads_);
    to_join.splice(to_join.end(), finished_);
  }
  wake_.notify_all();
  for (auto& thread : to_join) thread.join();
}

}  // namespace kiln
