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
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/blocking_pool.hpp"

namespace kiln {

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
  std::size_t worker_count() const { return workers_.size(); }

 private:
  Runtime() = default;
  void start_workers(std::size_t count);

  std::optional<asio::io_context> driver_;  // the I/O and timer facility
  std::optional<asio::io_context> scheduler_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> scheduler_work_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
};

// Runs `job` on a blocking thread and resumes the calling task, on its own
// thread, with the job's result. An exception thrown by the job is rethrown
// in the task.
template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Job job);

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
  driver_->run();
  driver_->restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Job job) {
  using Value = std::invoke_result_t<Job&>;
  static_assert(std::is_default_constructible_v<Value>,
                "asio hands a default value to the handler alongside an exception");
  BlockingPool& pool = Runtime::current().blocking_pool();
  auto initiation = [&pool](auto handler, Job work) {
    auto executor = asio::get_associated_executor(handler);
    // Keeps the driver running while the job is out on the pool.
    auto guard = asio::make_work_guard(executor);
    pool.submit([handler = std::move(handler), work = std::move(work),
                 guard = std::move(guard)]() mutable {
      std::exception_ptr failure;
      Value value{};
      try {
        value = work();
      } catch (...) {
        failure = std::current_exception();
      }
      auto resume_on = guard.get_executor();
      asio::post(resume_on, [handler = std::move(handler), failure,
                             value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      });
      guard.reset();
    });
  };
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice.
  auto operation =
      asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Value)>(
          std::move(initiation), asio::use_awaitable, std::move(job));
  co_return co_await std::move(operation);
}

}  // namespace kiln
