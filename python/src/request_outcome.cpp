#include "request_outcome.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#ifdef __linux__
#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#endif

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

constexpr const char* kCapsuleName = "pictor_kiln.RequestOutcome";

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
#ifdef __linux__
    // A waiter whose futex wait began before kCame is woken; one that had
    // not begun finds the word changed and does not sleep.
    ::syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    // The waiter that set kWaited is in its wait, or sees kCame, once this
    // holds the mutex.
    { kiln::MutexLock lock(waiting_); }
    came_.notify_all();
#endif
  }
  return (before & kWatched) != 0;
}

bool RequestOutcome::wait(std::optional<double> timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  if ((flags_.load(std::memory_order_acquire) & kCame) != 0) return true;
  // Longer than any clock holds (infinity too): no limit.
  if (timeout_seconds && *timeout_seconds > kLongestWait) timeout_seconds.reset();
  const auto limit =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeout_seconds.value_or(0))));
#ifdef __linux__
  // On the flags themselves: a signal ends the futex wait (Python's handlers
  // do not restart system calls), and Ctrl-C raises here as in any wait.
  for (;;) {
    // One that came before the wait would not end it.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const unsigned seen = flags_.fetch_or(kWaited, std::memory_order_acq_rel) | kWaited;
    if ((seen & kCame) != 0) return true;
    timespec left{};
    if (timeout_seconds) {
      const auto span = limit - Clock::now();
      if (span <= Clock::duration::zero()) return false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
      left.tv_sec = static_cast<time_t>(seconds.count());
      left.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds).count());
    }
    int error = 0;
    {
      BlockingCall released;
      if (::syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, seen,
                    timeout_seconds ? &left : nullptr, nullptr, 0) != 0) {
        error = errno;
      }
    }
    static_cast<void>(error);  // EINTR, ETIMEDOUT, EAGAIN: the loop looks again
  }
#else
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
#endif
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

bool RequestOutcome::settle_if_came(py::handle future) {
  if ((flags_.load(std::memory_order_acquire) & kCame) == 0) return false;
  if (futures_->watched(future)) return true;  // settled the usual way
  auto [reply, error] = converted();
  py::object exception;
  if (!error.is_none()) exception = futures_->exception_of(error);
  // Converting ran Python code: another thread may have watched the Future
  // meanwhile, or given it its outcome.
  if (futures_->try_finish(future, reply, exception)) outcome_.reset();
  return true;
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

py::object outcome_capsule(std::shared_ptr<RequestOutcome> outcome) {
  auto* held = new std::shared_ptr<RequestOutcome>(std::move(outcome));
  PyObject* capsule = PyCapsule_New(held, kCapsuleName, [](PyObject* dropped) {
    delete static_cast<std::shared_ptr<RequestOutcome>*>(
        PyCapsule_GetPointer(dropped, kCapsuleName));
  });
  if (capsule == nullptr) {
    delete held;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

RequestOutcome& outcome_of(py::handle future) {
  static const py::str name =
      py::reinterpret_steal<py::str>(PyUnicode_InternFromString("_outcome"));
  PyObject* const dict = PyObject_GenericGetDict(future.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  PyObject* const capsule = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
  Py_DECREF(dict);  // the Future holds it, and the capsule
  if (capsule == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
  void* const held = capsule == nullptr ? nullptr : PyCapsule_GetPointer(capsule, kCapsuleName);
  if (held == nullptr) {
    PyErr_Clear();
    throw py::type_error("not a Future of pictor_kiln.Pool.submit()");
  }
  return **static_cast<std::shared_ptr<RequestOutcome>*>(held);
}

}  // namespace pictor_kiln::python
