// Runtime: the asynchronous run time the service's main task runs on.
//
//  - a multi-thread scheduler: worker threads, one per processor, all started
//    while the run time is built. The service gives them nothing to do; they
//    wait, idle, until shutdown.
//  - the I/O and timer facility (an asio io_context) driven by the thread that
//    calls block_on(): the main task and every step of it run there.
//  - a pool of blocking threads for the standard-stream jobs (run_blocking).
//
// Destroying the run time shuts the scheduler and the pool down and joins
// every one of their threads.
//
// Hand-offs. A blocking job's completion reaches the driver through a queue
// of its own; a driver that has work or is spinning picks it up without a
// system call, and only a driver that has gone to sleep is woken. How the
// driver waits depends on what it waits for: a job expected to end soon (a
// write) is worth a short spin; a read of standard input waits for the
// parent, who may take a millisecond or a minute, and is spun for only while
// the parent has lately been answering within the spin.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/unique_job.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "platform/native_thread.hpp"
#include "runtime/abnormal_stop.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/spin_wait.hpp"

namespace kiln {

// When a blocking job is expected to end, which decides how the task's
// thread waits for it.
enum class JobEnd {
  soon,      // within microseconds unless the system is slow: a write, a flush
  on_input,  // when the parent writes, which may be never: a read of standard input
};

class Runtime {
 public:
  // Builds the run time; a failure is an abnormal stop ("Failed building the
  // Runtime: ..." or "OS can't spawn worker thread: ...").
  static std::unique_ptr<Runtime> build();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `task` to completion on the calling thread and returns its result.
  // An exception that ends the task (an abnormal stop among them) leaves
  // block_on after the task's frames have been unwound.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // The run time whose block_on() is running on this thread.
  static Runtime& current();

  BlockingPool& blocking_pool() { return blocking_; }

  // Hands a finished job's completion to the thread that drives the task.
  // Called from blocking threads. The driver picks completions up itself
  // between handlers (and while it spins); only a driver that has gone to
  // sleep is woken, so a busy hand-off costs no system call.
  void complete(UniqueJob completion) KILN_EXCLUDES(completions_mutex_);

  // Bookkeeping of the jobs in flight, on the driver's thread: what the
  // driver waits for decides how it waits.
  void job_started(JobEnd end);
  void job_finished(JobEnd end);
  std::size_t worker_count() const { return workers_.size(); }

 private:
  Runtime() = default;
  void start_workers(std::size_t count);
  // Runs the driver's handlers until it runs out of work; between handlers it
  // spins briefly for a completion before it sleeps.
  void drive_until_done();
  // Moves the completions handed over by blocking threads into the driver's
  // queue; returns how many there were.
  std::size_t take_completions() KILN_EXCLUDES(completions_mutex_);
  bool completion_waiting() const {
    return completions_posted_.load(std::memory_order_acquire) != completions_taken_;
  }
  // Waits, spinning or asleep, until a completion has been handed over.
  void wait_for_completion();

  std::optional<asio::io_context> driver_;  // the I/O and timer facility
  std::optional<asio::io_context> scheduler_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> scheduler_work_;
  std::vector<NativeThread> workers_;
  BlockingPool blocking_;
  Mutex completions_mutex_;
  std::vector<UniqueJob> completions_ KILN_GUARDED_BY(completions_mutex_);
  std::vector<UniqueJob> taken_;  // driver's own, reused
  std::atomic<std::uint64_t> completions_posted_ = 0;
  std::uint64_t completions_taken_ = 0;  // by the driver
  std::atomic<bool> driver_asleep_ = false;
  // Where the driver waits for a job that ends soon, and for the parent.
  SpinWaiter job_spin_{std::chrono::microseconds(50)};
  SpinWaiter parent_spin_{std::chrono::microseconds(50)};
  std::size_t jobs_in_flight_ = 0;        // driver's own
  std::size_t input_jobs_in_flight_ = 0;  // of those, the ones that wait for the parent
};

// Runs `job` on a blocking thread and resumes the calling task, on its own
// thread, with the job's result. An exception thrown by the job is rethrown
// in the task. `end` says what the job waits for. When the system refuses
// the thread, the task stops abnormally where it awaits the job.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work job, JobEnd end = JobEnd::soon);

// --- implementation ---

namespace detail {
void set_current_runtime(Runtime* runtime);
}  // namespace detail

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  struct CurrentScope {
    explicit CurrentScope(Runtime* runtime) { detail::set_current_runtime(runtime); }
    ~CurrentScope() { detail::set_current_runtime(nullptr); }
  } scope(this);

  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(*driver_, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) {
      failure = error;
    } else {
      result.emplace(std::move(value));
    }
  });
  drive_until_done();
  driver_->restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work job, JobEnd end) {
  using Value = std::invoke_result_t<Work&>;
  static_assert(std::is_default_constructible_v<Value>,
                "asio hands a default value to the handler alongside an exception");
  Runtime& runtime = Runtime::current();
  std::optional<int> refused;  // the system's error when it refused the thread
  auto initiation = [&runtime, end, &refused](auto handler, Work work) {
    using Handler = decltype(handler);
    struct Task final : BlockingPool::Job {
      Task(Runtime& rt, JobEnd e, Handler h, Work w)
          : runtime(rt),
            end(e),
            handler(std::move(h)),
            work(std::move(w)),
            // Keeps the driver running until the task has been resumed.
            guard(asio::make_work_guard(asio::get_associated_executor(handler))) {}
      void run() override {
        try {
          value = work();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      // Everything the task gets is moved out, the exception included: the
      // job is destroyed on the blocking thread, and must not hold the last
      // reference to an exception the task may still be reading.
      void hand_back() override {
        runtime.complete([&rt = runtime, end = end, handler = std::move(handler),
                          failure = std::move(failure), value = std::move(value),
                          guard = std::move(guard)]() mutable {
          rt.job_finished(end);
          std::move(handler)(failure, std::move(value));
          guard.reset();
        });
      }
      Runtime& runtime;
      JobEnd end;
      Handler handler;
      Work work;
      decltype(asio::make_work_guard(
          asio::get_associated_executor(std::declval<Handler&>()))) guard;
      std::exception_ptr failure;
      Value value{};
    };
    runtime.job_started(end);
    auto submitted = runtime.blocking_pool().submit(
        std::make_unique<Task>(runtime, end, std::move(handler), std::move(work)));
    // Nothing may be thrown from here, inside asio's initiation: the job is
    // handed back unrun, which resumes the task, and the task stops.
    if (!submitted) {
      refused = submitted.error().error;
      submitted.error().job->hand_back();
    }
  };
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice.
  auto operation =
      asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Value)>(
          std::move(initiation), asio::use_awaitable, std::move(job));
  Value value = co_await std::move(operation);
  if (refused) stop_abnormally(thread_refused_message(*refused));
  co_return value;
}

}  // namespace kiln
