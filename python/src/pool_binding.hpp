// The Python Pool's engine: a WorkerPool, a CompletionQueue its requests
// report to, and the FutureSettler whose thread hands each outcome to its
// Future.
//
// The GIL guards the `closing_` flag; the pool needs no GIL, and every call
// that may wait releases it. A pool may be closed, or its last reference
// dropped, from a done-callback on the settler's thread.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "future_settler.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::python {

class PoolBinding {
 public:
  // `settle(future, reply, error)` is called with the GIL once per request,
  // as FutureSettler says. No `queue_timeout_ms` means no bound on the wait
  // for a worker.
  PoolBinding(std::vector<std::string> command, std::size_t workers, int retries,
              std::optional<std::size_t> pipeline_depth,
              std::optional<std::int64_t> queue_timeout_ms, pybind11::object settle);
  ~PoolBinding();
  PoolBinding(const PoolBinding&) = delete;
  PoolBinding& operator=(const PoolBinding&) = delete;

  // Queues a request (the plain dict of pictor_kiln._requests) whose outcome
  // goes to `future`; no timeout means no limit. Called with the GIL;
  // nothing once the pool is closing.
  std::optional<Ticket> submit(const pybind11::dict& plain, std::optional<std::int64_t> timeout_ms,
                               pybind11::object future);
  // Sends one request and waits for its outcome without the GIL, in the
  // calling thread: (reply, None) or (None, error) as for `settle`. A signal
  // whose handler raises (Ctrl-C) cancels the request and raises.
  pybind11::tuple render(const pybind11::dict& plain, std::optional<std::int64_t> timeout_ms);
  // End the pool after its requests are answered, or at once; called with
  // the GIL, they release it and return once every Future has its outcome
  // (from a done-callback: once the workers have ended).
  void drain();
  void shutdown();

  std::size_t size() const { return pool_.size(); }
  std::size_t pipeline_depth() const { return pipeline_depth_; }

 private:
  void end(bool finish_requests);

  const std::size_t pipeline_depth_;
  // The pool first: its options may be refused, before a thread is started.
  WorkerPool pool_;
  std::shared_ptr<FutureSettler> settler_;
  bool closing_ = false;  // guarded by the GIL
};

}  // namespace pictor_kiln::python
