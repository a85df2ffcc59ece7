// The completion thread of a Python Pool: it waits on the pool's
// CompletionQueue without the GIL and takes it only to hand each outcome to
// the Future waiting for it.
//
// The thread shares this object with the pool, so that it outlives a pool
// whose last reference one of its own done-callbacks drops: that pool is
// destroyed on this thread, which cannot join itself; it lets the thread go
// instead, and the thread ends after settling what the pool's end left.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lean_future.hpp"
#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::python {

class FutureSettler : public std::enable_shared_from_this<FutureSettler> {
 public:
  // `settle(future, reply, error)` is called with the GIL for each outcome
  // that `futures` cannot set by itself (an error, or a Future somebody may
  // wait on): reply is a dict, or error a tuple (kind, message, exit status,
  // last log lines) or the exception that turning the outcome into Python
  // raised.
  static std::shared_ptr<FutureSettler> start(CompletionQueue queue, pybind11::object settle,
                                              LeanFutures futures);
  ~FutureSettler();
  FutureSettler(const FutureSettler&) = delete;
  FutureSettler& operator=(const FutureSettler&) = delete;

  // With the GIL: a new Future and the tag to submit its request with,
  // the Future's cancel() reaching the request through `requests`; then
  // hold() keeps the request's Ticket for cancel(), or forget() drops the
  // Future when the submit failed.
  std::pair<pybind11::object, std::uint64_t> expect(pybind11::handle requests);
  void hold(std::uint64_t tag, Ticket ticket);
  void forget(std::uint64_t tag);
  // With the GIL: cancels the request of `tag` unless it has been settled;
  // true when it did.
  bool cancel(std::uint64_t tag) const;

  // Once `pool` (the one submitting to the queue) has ended, so that no
  // outcome beyond those expected will come: the thread ends once it has
  // settled them. Waits for that, without the GIL, unless called on the
  // thread itself (from a done-callback).
  void finish(WorkerPool& pool);
  // For a pool destroyed on this thread, before it ends the pool: the
  // thread goes on alone and ends once it has settled what the pool's end
  // left. Called with the GIL.
  void let_go();
  // In a forked child, where the thread does not run: the Futures still
  // waiting for an outcome, which none will give them. The settler is kept
  // for ever, as destroying it would join a thread that is not there.
  // Called with the GIL.
  pybind11::list abandon();
  // In a forked child: the threads let go in the parent do not run here.
  static void forget_lone_threads();
  // Waits for every thread let go to end, so that none is left for the
  // interpreter's end to stop halfway. Called with the GIL, at exit.
  static void wait_for_lone_threads();

  CompletionQueue& queue() { return queue_; }

 private:
  FutureSettler(CompletionQueue queue, pybind11::object settle, LeanFutures futures);
  void run();
  bool settle_batch();  // true once the thread is to end
  // The thread's last taking of the GIL, `gil`, also ends its thread state.
  void end_with(pybind11::gil_scoped_acquire& gil);
  bool on_own_thread() const { return thread_id_ == std::this_thread::get_id(); }
  bool done() const { return finished_ && outstanding_ == 0; }
  void settle(Completion& completion);
  void drop_python_objects();

  CompletionQueue queue_;

  // A Future waiting for its outcome, and its request's Ticket.
  struct Expected {
    pybind11::object future;
    Ticket ticket;
  };

  // Guarded by the GIL.
  pybind11::object settle_;
  std::optional<LeanFutures> futures_made_;
  std::unordered_map<std::uint64_t, Expected> futures_;
  std::uint64_t next_tag_ = 0;

  std::atomic<std::size_t> outstanding_{0};  // expected and not yet settled
  std::atomic<bool> finished_{false};
  std::atomic<bool> let_go_{false};
  kiln::Mutex joining_;  // one caller of finish() joins, the others find it joined
  std::thread thread_ KILN_GUARDED_BY(joining_);
  std::thread::id thread_id_;  // thread_'s, kept while thread_ is joined or let go
};

// What a Future's cancel() reaches its request through: the settler's
// Tickets, by tag. It holds the settler weakly, so that a Future kept after
// its pool is gone keeps nothing of the pool's alive.
class PendingRequests {
 public:
  explicit PendingRequests(std::weak_ptr<FutureSettler> settler) : settler_(std::move(settler)) {}

  // With the GIL: FutureSettler::cancel(), false once the settler is gone.
  bool cancel(std::uint64_t tag) const;

 private:
  std::weak_ptr<FutureSettler> settler_;
};

}  // namespace pictor_kiln::python
