#include "request_outcome.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "blocking_call.hpp"
#include "message_dicts.hpp"

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

// The exception a failure to build a reply or error becomes, for the Future
// that waits for it. Called with the GIL, inside a catch block.
py::object caught_exception() {
  try {
    throw;
  } catch (py::error_already_set& raised) {
    return raised.value();
  } catch (const std::exception& thrown) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(thrown.what());
  } catch (...) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("unknown C++ exception");
  }
}

// Thirty years, in seconds.
constexpr double kLongestWait = 1e9;

}  // namespace

RequestOutcome::RequestOutcome(std::shared_ptr<const LeanFutures> futures)
    : futures_(std::move(futures)) {}

bool RequestOutcome::store(RequestResult result) {
  outcome_ = std::make_shared<const RequestResult>(std::move(result));
  return came();
}

bool RequestOutcome::abandon() {
  if ((flags_.load(std::memory_order_acquire) & kCame) != 0) return false;
  forked_ = true;
  return came();
}

bool RequestOutcome::came() {
  const unsigned before = flags_.fetch_or(kCame, std::memory_order_acq_rel);
  if ((before & kWaited) != 0) {
    // The waiter that set kWaited is in its wait, or sees kCame, once this
    // holds the mutex.
    { kiln::MutexLock lock(waiting_); }
    came_.notify_all();
  }
  return (before & kWatched) != 0;
}

bool RequestOutcome::wait(std::optional<double> timeout_seconds) {
  if ((flags_.load(std::memory_order_acquire) & kCame) != 0) return true;
  // Longer than any clock holds (infinity too): no limit.
  if (timeout_seconds && *timeout_seconds > kLongestWait) timeout_seconds.reset();
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeout_seconds.value_or(0))));
  BlockingCall released;
  kiln::MutexLock lock(waiting_);
  flags_.fetch_or(kWaited, std::memory_order_acq_rel);
  while ((flags_.load(std::memory_order_acquire) & kCame) == 0) {
    if (!timeout_seconds) {
      came_.wait(lock.native());
    } else if (came_.wait_until(lock.native(), limit) == std::cv_status::timeout) {
      return (flags_.load(std::memory_order_acquire) & kCame) != 0;
    }
  }
  return true;
}

void RequestOutcome::settle_watched() {
  if (!future_) return;
  // Dropped only once settled: a child forked meanwhile settles it again
  // if this did not finish.
  try {
    settle(future_);
  } catch (...) {
    future_ = py::object();
    throw;
  }
  future_ = py::object();
}

void RequestOutcome::watch(py::handle future) {
  future_ = py::reinterpret_borrow<py::object>(future);
  if ((flags_.fetch_or(kWatched, std::memory_order_acq_rel) & kCame) == 0) return;
  future_ = py::object();
  // Already given its outcome by a look before it was watched.
  if (!futures_->pending(future)) return;
  settle(future);
}

void RequestOutcome::settle_if_came(py::handle future) {
  if ((flags_.load(std::memory_order_acquire) & kCame) == 0) return;
  if (futures_->watched(future)) return;  // settled the usual way
  auto [reply, error] = converted();
  py::object exception;
  if (!error.is_none()) exception = futures_->exception_of(error);
  // Converting ran Python code: another thread may have watched the Future
  // meanwhile, or given it its outcome.
  if (futures_->try_finish(future, reply, exception)) outcome_.reset();
}

std::pair<py::object, py::object> RequestOutcome::converted() const {
  if (forked_) {
    return {py::none(),
            py::make_tuple("ForkedPool", "submitted in the process this one was forked from",
                           py::none(), py::list())};
  }
  // Held here: converting may let another thread drop outcome_.
  const std::shared_ptr<const RequestResult> outcome = outcome_;
  try {
    if (*outcome) return {response_to_dict(outcome->value()), py::none()};
    return {py::none(), error_tuple(outcome->error())};
  } catch (...) {
    // The Future fails with it rather than wait for ever.
    return {py::none(), caught_exception()};
  }
}

void RequestOutcome::settle(py::handle future) {
  auto [reply, error] = converted();
  futures_->settle(future, reply, error);
  outcome_.reset();
}

}  // namespace pictor_kiln::python
