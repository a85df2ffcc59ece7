// The Python Pool's engine: a WorkerPool, a CompletionQueue its requests
// report to, and the FutureSettler whose thread hands each outcome to its
// Future.
//
// The GIL guards the flags; the pool needs no GIL, and every call that may
// wait releases it. A pool may be closed, or its last reference dropped,
// from a done-callback on the settler's thread.
//
// In a child forked from the process that made it, the pool's threads do
// not run: abandon() there fails nothing and joins nothing, it only keeps
// the pool's C++ state for ever, so that neither a call nor the destructor
// touches what belongs to the parent.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "future_settler.hpp"
#include "pictor_kiln/confinement.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "request_batch.hpp"

namespace pictor_kiln::python {

// PoolOptions as the Python layer hands them over: None keeps the default.
struct PoolSettings {
  std::vector<std::string> command;
  std::size_t workers = 0;
  int retries = 1;
  std::optional<std::size_t> pipeline_depth;
  std::optional<std::int64_t> start_timeout_ms;
  std::optional<std::int64_t> end_timeout_ms;
  std::optional<std::int64_t> restart_delay_ms;
  std::optional<std::int64_t> max_restart_delay_ms;
  std::optional<std::int64_t> queue_timeout_ms;  // none: no bound on the wait for a worker
  std::optional<std::size_t> kept_log_lines;
  std::optional<std::uint64_t> max_reply_size;
  Confinement confinement;
  // log_line(slot, worker pid, line), called with the GIL on the pool's
  // threads for each line a worker writes on standard error; None: not
  // called.
  pybind11::object log_line;
  // event(kind name, slot, worker pid, message), called with the GIL on the
  // pool's threads for each PoolEvent; None: not called.
  pybind11::object event;
  // Recycling; none: never.
  std::optional<std::uint64_t> max_requests_per_worker;
  std::optional<std::int64_t> idle_timeout_ms;
  std::optional<std::uint64_t> max_worker_memory;
};

class PoolBinding {
 public:
  // `settle(future, reply, error)` is called with the GIL as FutureSettler
  // says; submit()'s Futures are `futures`.
  PoolBinding(PoolSettings settings, pybind11::object settle, LeanFutures futures);
  ~PoolBinding();
  PoolBinding(const PoolBinding&) = delete;
  PoolBinding& operator=(const PoolBinding&) = delete;

  // Queues a request (the user's Mapping, read by request_from_mapping:
  // ValueError for a bad one) and returns the Future of its outcome, whose
  // cancel() reaches the request through a PendingRequests; no timeout
  // means no limit. Called with the GIL; None once the pool is closing.
  pybind11::object submit(pybind11::handle request, std::optional<std::int64_t> timeout_ms);
  // Submits `requests` to `batch`, in one call with the GIL held, as
  // RequestBatch::add does. After the pool's end they fail with ShutDown.
  pybind11::list submit_many(RequestBatch& batch, const pybind11::list& requests,
                             std::optional<std::int64_t> timeout_ms);
  // Sends one request and waits for its outcome without the GIL, in the
  // calling thread: (reply, None) or (None, error) as for `settle`. On the
  // main thread, a signal whose handler raises (Ctrl-C) cancels the request
  // and raises.
  pybind11::tuple render(pybind11::handle request, std::optional<std::int64_t> timeout_ms,
                         bool on_main_thread);
  // End the pool after its requests are answered, or at once; called with
  // the GIL, they release it and return once every Future has its outcome
  // (from a done-callback: once the workers have ended). Once the pool has
  // ended they return at once, keeping the GIL.
  void drain();
  void shutdown();
  // In a forked child: the Futures that were waiting, which the parent's
  // threads alone could settle. Every later call but size() is refused.
  pybind11::list abandon();

  // WorkerPool::stats() as a dict: the counts under their names, "failed"
  // a dict of kind names to counts, the latencies dicts of seconds.
  pybind11::dict stats() const;

  std::size_t size() const { return size_; }
  std::size_t pipeline_depth() const { return pipeline_depth_; }

 private:
  void end(bool finish_requests);
  void refuse_if_abandoned() const;
  // render()'s wait, with the GIL released while it waits.
  RequestResult wait_on_other_thread(const Request& request, std::chrono::milliseconds timeout);
  RequestResult wait_on_main_thread(const Request& request, std::chrono::milliseconds timeout);

  const std::size_t pipeline_depth_;
  // The pool first: its options may be refused, before a thread is started.
  // Held by pointer so that a forked child can keep it without destroying it.
  std::unique_ptr<WorkerPool> pool_;
  const std::size_t size_;
  std::shared_ptr<FutureSettler> settler_;
  // What submit()'s Futures cancel their requests through.
  pybind11::object pending_requests_;
  // Guarded by the GIL.
  bool closing_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
};

}  // namespace pictor_kiln::python
