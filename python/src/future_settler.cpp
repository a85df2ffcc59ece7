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

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

// The tag of the completion that wakes the thread once the pool has ended;
// requests' tags count up from 0 and never reach it.
constexpr std::uint64_t kWakeTag = std::numeric_limits<std::uint64_t>::max();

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

std::shared_ptr<FutureSettler> FutureSettler::start(CompletionQueue queue, LeanFutures futures) {
  std::shared_ptr<FutureSettler> settler(new FutureSettler(std::move(queue), std::move(futures)));
  // The thread holds the settler as long as it runs.
  kiln::MutexLock lock(settler->joining_);
  settler->thread_ = std::thread([self = settler] { self->run(); });
  settler->thread_id_ = settler->thread_.get_id();
  return settler;
}

FutureSettler::FutureSettler(CompletionQueue queue, LeanFutures futures)
    : queue_(std::move(queue)),
      // A RequestOutcome may hold the last reference, on any thread.
      futures_(new LeanFutures(std::move(futures)), [](const LeanFutures* made) {
        py::gil_scoped_acquire gil;
        delete made;
      }) {}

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

std::pair<py::object, std::shared_ptr<RequestOutcome>> FutureSettler::make_future() const {
  auto outcome = std::make_shared<RequestOutcome>(futures_);
  py::object future = futures_->make(outcome_capsule(outcome));
  // Another interpreter's Future has its Condition from the start.
  if (!futures_->lean()) outcome->watch(future);
  return {std::move(future), std::move(outcome)};
}

void FutureSettler::lock_expected() KILN_NO_THREAD_SAFETY_ANALYSIS {
  // A fork's hold begins and ends with the GIL: none begins while this
  // thread holds it.
  if (!held_for_fork_) {
    expected_mutex_.lock();
    return;
  }
  BlockingCall released;
  expected_mutex_.lock();
}

std::uint64_t FutureSettler::expect(std::shared_ptr<RequestOutcome> outcome) {
  lock_expected();
  const std::uint64_t tag = next_tag_++;
  expected_.emplace(tag, std::move(outcome));
  ++outstanding_;
  expected_mutex_.unlock();
  return tag;
}

void FutureSettler::forget(std::uint64_t tag) {
  std::shared_ptr<RequestOutcome> forgotten;  // dropped unlocked
  lock_expected();
  const auto found = expected_.find(tag);
  if (found != expected_.end()) {
    forgotten = std::move(found->second);
    expected_.erase(found);
    --outstanding_;
  }
  expected_mutex_.unlock();
}

void FutureSettler::hold_for_fork() {
  expected_mutex_.lock();
  held_for_fork_ = true;
}

void FutureSettler::release_after_fork() {
  held_for_fork_ = false;
  expected_mutex_.unlock();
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

void FutureSettler::abandon() {
  std::vector<std::shared_ptr<RequestOutcome>> watched;
  {
    kiln::MutexLock lock(expected_mutex_);
    for (auto& [tag, outcome] : expected_) {
      if (outcome->abandon()) watched.push_back(outcome);
    }
    expected_.clear();
    // Came before the fork, and not settled yet: settled here with it.
    watched.insert(watched.end(), due_.begin(), due_.end());
    due_.clear();
  }
  for (const auto& outcome : watched) {
    try {
      outcome->settle_watched();
    } catch (...) {
      report_unraisable();
    }
  }
  // The thread and its references to this object stayed in the parent; the
  // object must outlive every reference there is here.
  new std::shared_ptr<FutureSettler>(shared_from_this());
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
  if (completion) {
    // Everything that is there, stored without the GIL; what comes
    // meanwhile waits for the next round, so that the watched Futures of
    // this one are settled however fast the replies come.
    std::size_t more = queue_.size();
    store(*completion);
    for (; more > 0 && (completion = queue_.try_next()); --more) store(*completion);
    bool any_due = false;
    {
      kiln::MutexLock lock(expected_mutex_);
      any_due = !due_.empty();
    }
    if (any_due) {
      py::gil_scoped_acquire gil;
      settle_due();
    }
  }
  if (!done()) return false;
  py::gil_scoped_acquire gil;
  end_with(gil);
  return true;
}

void FutureSettler::end_with(py::gil_scoped_acquire& gil) {
  if (let_go_) drop_python_objects();
  gil.dec_ref();  // the one run() kept: the state goes as `gil` lets the GIL go
}

void FutureSettler::drop_python_objects() {
  // A settler let go is dropped by its thread, after it has let the GIL go.
  futures_.reset();
}

void FutureSettler::store(Completion& completion) {
  std::shared_ptr<RequestOutcome> outcome;  // dropped unlocked
  kiln::MutexLock lock(expected_mutex_);
  const auto found = expected_.find(completion.tag);
  if (found == expected_.end()) return;
  outcome = std::move(found->second);
  expected_.erase(found);
  // Stored under the lock, so that a fork finds it expected or stored.
  if (outcome->store(std::move(completion.result))) {
    due_.push_back(std::move(outcome));
  } else {
    --outstanding_;
  }
}

void FutureSettler::settle_due() {
  // Only this thread adds to due_: the first stays the first while it is
  // settled, with the lock let go (settling runs Python code).
  for (;;) {
    std::shared_ptr<RequestOutcome> outcome;
    lock_expected();
    if (!due_.empty()) outcome = due_.front();
    expected_mutex_.unlock();
    if (!outcome) return;
    try {
      outcome->settle_watched();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
      throw;  // Python ends this thread: the interpreter is finalizing
#endif
    } catch (...) {
      report_unraisable();
    }
    lock_expected();
    due_.pop_front();
    expected_mutex_.unlock();
    --outstanding_;
  }
}

}  // namespace pictor_kiln::python
