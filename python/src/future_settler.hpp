// The completion thread of a Python Pool: it waits on the pool's
// CompletionQueue without the GIL, stores each outcome in its request's
// RequestOutcome, and takes the GIL only to settle the Futures somebody
// watches.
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
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lean_future.hpp"
#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "request_outcome.hpp"

namespace pictor_kiln::python {

class FutureSettler : public std::enable_shared_from_this<FutureSettler> {
 public:
  static std::shared_ptr<FutureSettler> start(CompletionQueue queue, LeanFutures futures);
  ~FutureSettler();
  FutureSettler(const FutureSettler&) = delete;
  FutureSettler& operator=(const FutureSettler&) = delete;

  // With the GIL: a new Future and the RequestOutcome it holds, the tag to
  // submit its request with, and forget() for one whose submit failed.
  const LeanFutures& futures() const { return *futures_; }
  std::pair<pybind11::object, std::shared_ptr<RequestOutcome>> make_future() const;
  std::uint64_t expect(std::shared_ptr<RequestOutcome> outcome);
  void forget(std::uint64_t tag);

  // Once `pool` (the one submitting to the queue) has ended, so that no
  // outcome beyond those expected will come: the thread ends once it has
  // settled them. Waits for that, without the GIL, unless called on the
  // thread itself (from a done-callback).
  void finish(WorkerPool& pool);
  // For a pool destroyed on this thread, before it ends the pool: the
  // thread goes on alone and ends once it has settled what the pool's end
  // left. Called with the GIL.
  void let_go();
  // Before a fork and after it, in both processes: the child finds the
  // expected outcomes as they were, none half stored. With the GIL.
  void hold_for_fork() KILN_ACQUIRE(expected_mutex_);
  void release_after_fork() KILN_RELEASE(expected_mutex_);
  // In a forked child, where the thread does not run: fails with ForkedPool
  // the Futures still waiting for an outcome, which none will give them. The
  // settler is kept for ever, as destroying it would join a thread that is
  // not there. Called with the GIL.
  void abandon();
  // In a forked child: the threads let go in the parent do not run here.
  static void forget_lone_threads();
  // Waits for every thread let go to end, so that none is left for the
  // interpreter's end to stop halfway. Called with the GIL, at exit.
  static void wait_for_lone_threads();

  CompletionQueue& queue() { return queue_; }

 private:
  FutureSettler(CompletionQueue queue, LeanFutures futures);
  void run();
  bool settle_batch();  // true once the thread is to end
  // The thread's last taking of the GIL, `gil`, also ends its thread state.
  void end_with(pybind11::gil_scoped_acquire& gil);
  bool on_own_thread() const { return thread_id_ == std::this_thread::get_id(); }
  bool done() const { return finished_ && outstanding_ == 0; }
  // With the GIL: takes expected_mutex_, letting the GIL go to wait only
  // while a fork holds it (the forking thread may need the GIL meanwhile;
  // no one else holds it waiting for the GIL).
  void lock_expected() KILN_ACQUIRE(expected_mutex_);
  void store(Completion& completion);
  void settle_due();
  void drop_python_objects();

  CompletionQueue queue_;

  // Shared with every RequestOutcome; dropped with the GIL.
  std::shared_ptr<const LeanFutures> futures_;

  kiln::Mutex expected_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<RequestOutcome>> expected_
      KILN_GUARDED_BY(expected_mutex_);
  // Stored outcomes of watched Futures, to settle with the GIL, each kept
  // here until it is, for a child forked meanwhile to settle. Only the
  // thread adds and removes them.
  std::deque<std::shared_ptr<RequestOutcome>> due_ KILN_GUARDED_BY(expected_mutex_);
  std::uint64_t next_tag_ KILN_GUARDED_BY(expected_mutex_) = 0;
  bool held_for_fork_ = false;  // guarded by the GIL

  std::atomic<std::size_t> outstanding_{0};  // expected and not yet settled
  std::atomic<bool> finished_{false};
  std::atomic<bool> let_go_{false};
  kiln::Mutex joining_;  // one caller of finish() joins, the others find it joined
  std::thread thread_ KILN_GUARDED_BY(joining_);
  std::thread::id thread_id_;  // thread_'s, kept while thread_ is joined or let go
};

}  // namespace pictor_kiln::python
