#include "runtime/runtime.hpp"

#include <string>
#include <system_error>

#include "errors/io_error.hpp"
#include "platform/os_error.hpp"
#include "platform/threads.hpp"
#include "runtime/abnormal_stop.hpp"
#include "runtime/spin_wait.hpp"

namespace kiln {

namespace {
thread_local Runtime* t_current = nullptr;
}  // namespace

namespace detail {
void set_current_runtime(Runtime* runtime) {
  t_current = runtime;
}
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
    message += to_text(io_error_from_os(error.code().value()));
    stop_abnormally(message);
  }
  runtime->start_workers(processor_count());
  return runtime;
}

void Runtime::start_workers(std::size_t count) {
  // The workers only wait for work the service never gives them.
  constexpr std::size_t kWorkerStackSize = 64 * 1024;
  scheduler_work_.emplace(scheduler_->get_executor());
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto started = NativeThread::start(kWorkerStackSize, [this] {
      name_current_os_thread("kiln-worker");
      scheduler_->run();
    });
    if (!started) {
      stop_abnormally(thread_refused_message(started.error()));
    }
    workers_.push_back(std::move(started).value());
  }
}

void Runtime::complete(UniqueJob completion) {
  {
    MutexLock lock(completions_mutex_);
    completions_.push_back(std::move(completion));
  }
  completions_posted_.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with the driver's "asleep, then look once more" in
  // wait_for_completion(): either it sees this completion or this sees it asleep.
  if (driver_asleep_.load(std::memory_order_seq_cst)) asio::post(*driver_, [] {});
}

void Runtime::job_started(JobEnd end) {
  ++jobs_in_flight_;
  if (end == JobEnd::on_input) ++input_jobs_in_flight_;
}

void Runtime::job_finished(JobEnd end) {
  --jobs_in_flight_;
  if (end == JobEnd::on_input) --input_jobs_in_flight_;
}

std::size_t Runtime::take_completions() {
  {
    MutexLock lock(completions_mutex_);
    if (completions_.empty()) return 0;
    taken_.swap(completions_);
  }
  const std::size_t count = taken_.size();
  completions_taken_ += count;
  for (UniqueJob& completion : taken_) asio::post(*driver_, std::move(completion));
  taken_.clear();
  return count;
}

void Runtime::drive_until_done() {
  while (!driver_->stopped()) {
    take_completions();
    if (driver_->poll() > 0) continue;
    if (driver_->stopped()) break;
    wait_for_completion();
  }
}

void Runtime::wait_for_completion() {
  const auto completed = [this] { return completion_waiting(); };
  // A read of standard input ends when the parent writes: that wait has a
  // place of its own, which spins only while the parent keeps answering
  // within the spin (a fast parent writing requests back to back) and
  // otherwise sleeps at once.
  const bool waits_for_parent = jobs_in_flight_ > 0 && input_jobs_in_flight_ == jobs_in_flight_;
  if ((waits_for_parent ? parent_spin_ : job_spin_).spin_until(completed)) return;
  driver_asleep_.store(true, std::memory_order_seq_cst);
  if (take_completions() == 0) driver_->run_one();
  driver_asleep_.store(false, std::memory_order_relaxed);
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
