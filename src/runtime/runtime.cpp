#include "runtime/runtime.hpp"

#include <string>
#include <system_error>

#include "errors/io_error.hpp"
#include "platform/os_error.hpp"
#include "platform/threads.hpp"
#include "runtime/abnormal_stop.hpp"

namespace kiln {

namespace {
thread_local Runtime* t_current = nullptr;
}  // namespace

namespace detail {
void set_current_runtime(Runtime* runtime) { t_current = runtime; }
}  // namespace detail

Runtime& Runtime::current() {
  if (t_current == nullptr) stop_abnormally("no run time is running on this thread");
  return *t_current;
}

std::unique_ptr<Runtime> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    // One thread drives each context: no locking inside asio beyond what the
    // cross-thread completions need.
    runtime->driver_.emplace(1);
    runtime->scheduler_.emplace();
  } catch (const std::system_error& error) {
    std::string message = "Failed building the Runtime: ";
    message += to_text(IoError::from_os(error.code().value()));
    stop_abnormally(message);
  }
  runtime->start_workers(processor_count());
  return runtime;
}

void Runtime::start_workers(std::size_t count) {
  scheduler_work_.emplace(scheduler_->get_executor());
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([this] {
        name_current_os_thread("kiln-worker");
        scheduler_->run();
      });
    } catch (const std::system_error& error) {
      stop_abnormally(std::string("OS can't spawn worker thread: ") +
                      os_error_message(error.code().value()));
    }
  }
}

Runtime::~Runtime() {
  // Scheduler first (its workers are idle), then the blocking pool; every
  // thread of both is joined before the run time is gone.
  scheduler_work_.reset();
  if (scheduler_) scheduler_->stop();
  for (auto& worker : workers_) worker.join();
  blocking_.shutdown();
}

}  // namespace kiln
