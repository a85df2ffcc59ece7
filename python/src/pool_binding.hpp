// The Python Pool's engine: a WorkerPool, a CompletionQueue its requests
// report to, and one completion thread that waits on the queue without the
// GIL and takes it only to hand each outcome to its Future.
//
// The GIL guards the Futures waiting for outcomes and the `closing_` flag;
// the pool, the queue and the completion thread need no GIL, and every call
// that may wait releases it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::python {

class PoolBinding {
 public:
  // `settle(future, reply, error)` is called with the GIL once per request:
  // reply is a dict, or error a tuple (kind, message, exit status, last log
  // lines) with the exit status as subprocess gives it.
  PoolBinding(std::vector<std::string> command, std::size_t workers, int retries,
              std::optional<std::size_t> pipeline_depth, pybind11::object settle);
  ~PoolBinding();
  PoolBinding(const PoolBinding&) = delete;
  PoolBinding& operator=(const PoolBinding&) = delete;

  // Queues a request (the plain dict of pictor_kiln._requests) whose outcome
  // goes to `future`; no timeout means no deadline. Called with the GIL;
  // nothing once the pool is closing.
  std::optional<Ticket> submit(const pybind11::dict& plain, std::optional<std::int64_t> timeout_ms,
                               pybind11::object future);
  // Sends one request and waits for its outcome without the GIL, in the
  // calling thread: (reply, None) or (None, error) as for `settle`. A signal
  // whose handler raises (Ctrl-C) cancels the request and raises.
  pybind11::tuple render(const pybind11::dict& plain, std::optional<std::int64_t> timeout_ms);
  // End the pool after its requests are answered, or at once; called with
  // the GIL, they release it and return once every Future has its outcome.
  void drain();
  void shutdown();

  std::size_t size() const { return pool_.size(); }
  std::size_t pipeline_depth() const { return pipeline_depth_; }

 private:
  void end(bool finish_requests);
  void deliver_completions();
  void settle(Completion& completion);

  const std::size_t pipeline_depth_;
  CompletionQueue queue_;
  WorkerPool pool_;
  pybind11::object settle_;

  // Guarded by the GIL.
  std::unordered_map<std::uint64_t, pybind11::object> futures_;
  std::uint64_t next_tag_ = 0;
  bool closing_ = false;

  // Requests submitted and not yet settled, and whether the pool has ended:
  // the completion thread ends when both say nothing more will come.
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<bool> ended_{false};
  std::mutex ending_;  // one thread ends the pool, the others wait for it
  std::thread completion_thread_;
};

}  // namespace pictor_kiln::python
