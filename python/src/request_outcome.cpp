#include "request_outcome.hpp"

#include <exception>
#include <utility>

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

}  // namespace

RequestOutcome::RequestOutcome(std::shared_ptr<const LeanFutures> futures)
    : futures_(std::move(futures)) {}

bool RequestOutcome::store(RequestResult result) {
  outcome_ = std::make_shared<const RequestResult>(std::move(result));
  return (flags_.fetch_or(kCame, std::memory_order_acq_rel) & kWatched) != 0;
}

bool RequestOutcome::abandon() {
  if ((flags_.load(std::memory_order_acquire) & kCame) != 0) return false;
  forked_ = true;
  return (flags_.fetch_or(kCame, std::memory_order_acq_rel) & kWatched) != 0;
}

void RequestOutcome::settle_watched() {
  const py::object future = std::move(future_);
  settle(future);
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
