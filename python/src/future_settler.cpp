#include "future_settler.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "blocking_call.hpp"
#include "message_dicts.hpp"

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

// The tag of the completion that wakes the thread once the pool has ended;
// requests' tags count up from 0 and never reach it.
constexpr std::uint64_t kWakeTag = std::numeric_limits<std::uint64_t>::max();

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

// Nobody to raise to on this thread: Python's hook for unraisable errors
// shows it. Called with the GIL, inside a catch block.
void report_unraisable() noexcept {
  try {
    try {
      throw;
    } catch (py::error_already_set& raised) {
      raised.discard_as_unraisable("pictor_kiln: handing a reply to its Future");
    } catch (const std::exception& thrown) {
      PyErr_SetString(PyExc_RuntimeError, thrown.what());
      PyErr_WriteUnraisable(nullptr);
    }
  } catch (...) {
    PyErr_Clear();
  }
}

// The threads of pools destroyed on them, which end by themselves.
struct LoneThreads {
  kiln::Mutex mutex;
  std::condition_variable ended;
  std::size_t running KILN_GUARDED_BY(mutex) = 0;
};

// Never destroyed (a thread may end after static destructors ran), and
// replaced in a forked child, whose parent's threads do not run there.
LoneThreads* lone_threads_in_process = new LoneThreads;

LoneThreads& lone_threads() {
  return *lone_threads_in_process;
}

}  // namespace

std::shared_ptr<FutureSettler> FutureSettler::start(CompletionQueue queue, py::object settle,
                                                    LeanFutures futures) {
  std::shared_ptr<FutureSettler> settler(
      new FutureSettler(std::move(queue), std::move(settle), std::move(futures)));
  // The thread holds the settler as long as it runs.
  kiln::MutexLock lock(settler->joining_);
  settler->thread_ = std::thread([self = settler] { self->run(); });
  settler->thread_id_ = settler->thread_.get_id();
  return settler;
}

FutureSettler::FutureSettler(CompletionQueue queue, py::object settle, LeanFutures futures)
    : queue_(std::move(queue)), settle_(std::move(settle)), futures_made_(std::move(futures)) {}

FutureSettler::~FutureSettler() {
  // Only the thread's own end can leave it joinable here; a thread never
  // joins itself.
  if (thread_.joinable()) {
    if (on_own_thread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

std::pair<py::object, std::uint64_t> FutureSettler::expect(py::handle requests) {
  const std::uint64_t tag = next_tag_;
  py::object future = futures_made_->make(requests, tag);
  ++next_tag_;
  futures_.emplace(tag, Expected{future, Ticket()});
  ++outstanding_;
  return {std::move(future), tag};
}

void FutureSettler::hold(std::uint64_t tag, Ticket ticket) {
  // Still listed: its outcome waits for the GIL, which the caller holds.
  futures_.find(tag)->second.ticket = std::move(ticket);
}

bool FutureSettler::cancel(std::uint64_t tag) const {
  const auto found = futures_.find(tag);
  // Cancelling only takes the pool's lock, which its threads never hold
  // while they wait for the GIL.
  return found != futures_.end() && found->second.ticket.valid() && found->second.ticket.cancel();
}

bool PendingRequests::cancel(std::uint64_t tag) const {
  const std::shared_ptr<FutureSettler> settler = settler_.lock();
  return settler && settler->cancel(tag);
}

void FutureSettler::forget(std::uint64_t tag) {
  if (futures_.erase(tag) != 0) --outstanding_;
}

void FutureSettler::finish(WorkerPool& pool) {
  finished_ = true;
  // An ended pool fails a request at once with ShutDown, and pushes that to
  // the queue: the thread wakes to see it is done, should nothing else be
  // due.
  static_cast<void>(pool.submit_body({}, std::chrono::milliseconds(1), queue_, kWakeTag));
  if (on_own_thread()) return;
  BlockingCall released;
  kiln::MutexLock lock(joining_);
  if (thread_.joinable()) thread_.join();
}

void FutureSettler::let_go() {
  if (!on_own_thread()) return;
  {
    LoneThreads& lone = lone_threads();
    kiln::MutexLock lock(lone.mutex);
    ++lone.running;
  }
  let_go_ = true;
  // No finish() joins meanwhile: its caller would hold a reference to the
  // pool whose last one is being dropped here.
  kiln::MutexLock lock(joining_);
  thread_.detach();
}

py::list FutureSettler::abandon() {
  py::list futures;
  for (auto& [tag, expected] : futures_) futures.append(std::move(expected.future));
  futures_.clear();
  // The thread and its references to this object stayed in the parent; the
  // object must outlive every reference there is here.
  new std::shared_ptr<FutureSettler>(shared_from_this());
  return futures;
}

void FutureSettler::forget_lone_threads() {
  lone_threads_in_process = new LoneThreads;
}

void FutureSettler::wait_for_lone_threads() {
  py::gil_scoped_release released;
  LoneThreads& lone = lone_threads();
  kiln::MutexLock lock(lone.mutex);
  while (lone.running != 0) lone.ended.wait(lock.native());
}

void FutureSettler::run() {
  {
    // One thread state for the thread's life rather than one per taking of
    // the GIL: each new one maps a frame stack of its own, and unmapping it
    // interrupts every processor this process runs on.
    py::gil_scoped_acquire gil;
    gil.inc_ref();
  }
  while (!settle_batch()) {
  }
  if (let_go_) {
    LoneThreads& lone = lone_threads();
    kiln::MutexLock lock(lone.mutex);
    --lone.running;
    lone.ended.notify_all();
  }
}

bool FutureSettler::settle_batch() {
  // Every change that can make it done is followed by a completion: a
  // request's own, or finish()'s wake-up.
  std::optional<Completion> completion = queue_.next(std::chrono::milliseconds::max());
  if (!completion) {
    if (!done()) return false;
    py::gil_scoped_acquire gil;
    end_with(gil);
    return true;
  }
  // Everything that is there, under one taking of the GIL; what comes
  // meanwhile waits for the next taking, so that the thread that submits
  // gets the GIL between batches however fast the replies come.
  py::gil_scoped_acquire gil;
  std::size_t more = queue_.size();
  settle(*completion);
  for (; more > 0 && (completion = queue_.try_next()); --more) settle(*completion);
  if (!done()) return false;
  end_with(gil);
  return true;
}

void FutureSettler::end_with(py::gil_scoped_acquire& gil) {
  if (let_go_) drop_python_objects();
  gil.dec_ref();  // the one run() kept: the state goes as `gil` lets the GIL go
}

void FutureSettler::drop_python_objects() {
  // A settler let go is dropped by its thread, after it has let the GIL go.
  futures_.clear();
  settle_ = py::object();
  futures_made_.reset();
}

void FutureSettler::settle(Completion& completion) {
  const auto found = futures_.find(completion.tag);
  if (found == futures_.end()) return;
  // The Future stays listed until it is settled: settling runs Python, which
  // may let another thread fork meanwhile, and the child fails what abandon()
  // finds listed. Looked up again to erase it, as expect() may have grown the
  // map in between.
  py::object future = found->second.future;
  try {
    py::object reply = py::none();
    py::object error = py::none();
    bool settled = false;
    try {
      if (completion.result) {
        reply = response_to_dict(completion.result.value());
        settled = futures_made_->try_set_result(future, reply);
      } else {
        error = error_tuple(completion.result.error());
      }
    } catch (...) {
      // The Future fails with it rather than wait for ever.
      error = caught_exception();
    }
    if (!settled) settle_(future, reply, error);
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;  // Python ends this thread: the interpreter is finalizing
#endif
  } catch (...) {
    report_unraisable();
  }
  futures_.erase(completion.tag);
  --outstanding_;
}

}  // namespace pictor_kiln::python
