// SharedPool: kiln-send's pool, shared by the thread that submits requests
// and the one that handles termination signals, which may end it at any
// moment.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "pictor_kiln/worker_pool.hpp"

namespace kiln_send {

class SharedPool {
 public:
  void open(pictor_kiln::PoolOptions options) {
    std::lock_guard lock(mutex_);
    pool_.emplace(std::move(options));
  }
  // Nothing once the pool has been ended.
  std::optional<pictor_kiln::Ticket> submit(const pictor_kiln::Request& request,
                                            std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (!pool_) return std::nullopt;
    return pool_->submit(request, timeout);
  }
  // Fails what is pending with ShutDown, ends the workers and reaps them.
  void close() {
    std::lock_guard lock(mutex_);
    pool_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<pictor_kiln::WorkerPool> pool_;
};

}  // namespace kiln_send
