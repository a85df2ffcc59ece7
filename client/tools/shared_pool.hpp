// SharedPool: kiln-send's pool, shared by the thread that submits requests
// and the one that handles termination signals, which may end it at any
// moment. The pool is made with the first request, so that a run with none
// starts no worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace kiln::send {

class SharedPool {
 public:
  // `on_closing` is called before the pool closes the workers' input at the
  // end, once, and only if a pool was made.
  void open(pictor_kiln::PoolOptions options, std::function<void()> on_closing)
      KILN_EXCLUDES(mutex_) {
    kiln::MutexLock lock(mutex_);
    options_ = std::move(options);
    on_closing_ = std::move(on_closing);
  }
  // Nothing once the pool has been ended. The outcome also goes to `queue`.
  std::optional<pictor_kiln::Ticket> submit(const pictor_kiln::Request& request,
                                            std::chrono::milliseconds timeout,
                                            pictor_kiln::CompletionQueue& queue)
      KILN_EXCLUDES(mutex_) {
    kiln::MutexLock lock(mutex_);
    if (!made()) return std::nullopt;
    return pool_->submit(request, timeout, queue, 0);
  }
  std::optional<pictor_kiln::Ticket> submit(const pictor_kiln::Request& request,
                                            std::chrono::milliseconds timeout)
      KILN_EXCLUDES(mutex_) {
    kiln::MutexLock lock(mutex_);
    if (!made()) return std::nullopt;
    return pool_->submit(request, timeout);
  }
  // Fails what is pending with ShutDown, ends the workers and reaps them.
  void close() KILN_EXCLUDES(mutex_) {
    kiln::MutexLock lock(mutex_);
    options_.reset();
    if (!pool_) return;
    if (on_closing_) on_closing_();
    pool_->shutdown();
    final_stats_ = pool_->stats();
    pool_.reset();
  }
  // What the pool said of itself once closed, its workers reaped; all zero
  // when no pool was made.
  pictor_kiln::PoolStats final_stats() KILN_EXCLUDES(mutex_) {
    kiln::MutexLock lock(mutex_);
    return final_stats_;
  }

 private:
  // Whether the pool is there to take requests, made now if need be.
  bool made() KILN_REQUIRES(mutex_) {
    if (!pool_ && options_) pool_.emplace(*options_);
    return pool_.has_value();
  }

  kiln::Mutex mutex_;
  std::optional<pictor_kiln::PoolOptions> options_ KILN_GUARDED_BY(mutex_);  // until ended
  std::function<void()> on_closing_ KILN_GUARDED_BY(mutex_);
  std::optional<pictor_kiln::WorkerPool> pool_ KILN_GUARDED_BY(mutex_);
  pictor_kiln::PoolStats final_stats_ KILN_GUARDED_BY(mutex_);
};

}  // namespace kiln::send
