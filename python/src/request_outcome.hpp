// What a submitted request's Future and the completion thread share: the
// request's outcome once it came, and whether anybody watches the Future.
//
// Most Futures are only asked for their result, once, by the thread that
// submitted them. So the completion thread stores an outcome here without
// the GIL and moves on; it takes the GIL only for a watched Future, one
// whose Condition was made (every wait, callback and cancel makes it first:
// see lean_future.hpp). An unwatched Future is given its outcome by the
// thread that looks at it (result(), done()...), on that thread.
//
// Why no outcome is lost or given twice: the completion thread stores the
// outcome, then sets kCame; watch() sets kWatched once the Condition is in
// the Future's dict. Each is one atomic read-modify-write of `flags_`, so
// exactly one of the two sees the other's bit: the completion thread settles
// the Future the usual way when it saw kWatched, watch() when it saw kCame.
// A look at an unwatched Future writes its state only while it holds no
// Condition (with the GIL, running no Python code between the look and the
// writes), and watch() settles nothing that is no longer pending.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include "lean_future.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::python {

class RequestOutcome {
 public:
  explicit RequestOutcome(std::shared_ptr<const LeanFutures> futures);
  RequestOutcome(const RequestOutcome&) = delete;
  RequestOutcome& operator=(const RequestOutcome&) = delete;

  // On the completion thread, without the GIL: keeps the outcome. True when
  // the Future is watched: the caller then settles it with settle_watched().
  bool store(RequestResult result);
  // In a forked child, with the GIL: the outcome is to be ForkedPool, unless
  // one came already. True as store() is.
  bool abandon();
  // With the GIL, once store() or abandon() said true.
  void settle_watched();

  // With the GIL, by whoever made `future`'s Condition (or its maker, for a
  // Future that has one from the start): settles it now if its outcome
  // came, otherwise leaves that to the completion thread.
  void watch(pybind11::handle future);
  // With the GIL: gives an unwatched `future` its outcome if it came,
  // converting it on this thread. False while it has not come.
  bool settle_if_came(pybind11::handle future);
  // With the GIL: waits without it until the outcome came (true) or
  // `timeout_seconds` passed (none: no limit). Where kWaitEndsOnSignal, a
  // signal whose handler raises (Ctrl-C) ends it, raising; elsewhere it is
  // for threads other than the main one.
  bool wait(std::optional<double> timeout_seconds);
#ifdef __linux__
  static constexpr bool kWaitEndsOnSignal = true;
#else
  static constexpr bool kWaitEndsOnSignal = false;
#endif
  // Whether a thread began such a wait (for tests that wait for that).
  bool waited() const {
    return (flags_.load(std::memory_order_acquire) & kWaited) != 0;
  }

 private:
  static constexpr unsigned kCame = 1;
  static constexpr unsigned kWatched = 2;
  static constexpr unsigned kWaited = 4;  // a thread waits in wait()

  // (reply, error) as LeanFutures::settle takes them. With the GIL.
  std::pair<pybind11::object, pybind11::object> converted() const;
  void settle(pybind11::handle future);
  // Sets kCame: what the caller stored is there for every look from now on.
  bool came();

  const std::shared_ptr<const LeanFutures> futures_;
  std::atomic<unsigned> flags_{0};
  // Written once before kCame is set; after that touched with the GIL only,
  // and dropped once the Future has it.
  std::shared_ptr<const RequestResult> outcome_;
  bool forked_ = false;
  // The watched Future while its outcome is due (with the GIL): the
  // completion thread settles it through this.
  pybind11::object future_;
#ifdef __linux__
  // Waiters wait on the flags' word with a futex.
  static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) &&
                std::atomic<unsigned>::is_always_lock_free);
  unsigned* futex_word() {
    return reinterpret_cast<unsigned*>(&flags_);
  }
#else
  // A waiter sets kWaited and looks for kCame holding this; came() takes it
  // before notifying a waiter it saw, so that none misses the notice.
  kiln::Mutex waiting_;
  std::condition_variable came_;
#endif
};

// A Future holds its RequestOutcome as `_outcome`, in a capsule (lighter
// than a bound object, made for every request).
pybind11::object outcome_capsule(std::shared_ptr<RequestOutcome> outcome);
// The RequestOutcome `future` holds. Throws TypeError if it holds none.
RequestOutcome& outcome_of(pybind11::handle future);

}  // namespace pictor_kiln::python
