// WorkerPool and Ticket: the public face of the pool. The rules of a
// request's life are PoolState's; the conversations with the workers are the
// slots', run by the platform's SlotDriver. This file starts and ends them.
#include "pictor_kiln/worker_pool.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "completion_state.hpp"
#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "pool/options_check.hpp"
#include "pool/pool_state.hpp"
#include "pool/slot_driver.hpp"
#include "pool/worker_slot.hpp"

namespace pictor_kiln {
namespace detail {

// What a WorkerPool owns: the state it shares with its Tickets, the slots,
// their driver and the timekeeper, which fails requests that waited past the
// queue time-out.
class PoolCore {
 public:
  explicit PoolCore(PoolOptions options) {
    PoolOptions checked = checked_options(std::move(options));
    const std::size_t count = checked.workers;
    state_ = std::make_shared<PoolState>(std::move(checked), count);
    driver_ = make_slot_driver(*state_, count);
    slots_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      slots_.push_back(std::make_unique<WorkerSlot>(*state_, i, *driver_));
    }
    driver_->start(slots_);
    try {
      timekeeper_ = std::thread([state = state_.get()] { state->keep_time(); });
    } catch (const std::system_error& e) {
      // Without it, queued requests would outlive their queue time-out: the pool
      // takes none, and says why.
      state_->pool_unusable(
          WorkerError{WorkerErrorKind::StartFailed,
                      std::string("cannot start the pool's timekeeping thread: ") + e.what(),
                      std::nullopt,
                      {}});
    }
  }

  ~PoolCore() { stop(Stop::Shutdown); }
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  enum class Stop { Shutdown, Drain };
  void stop(Stop how) KILN_EXCLUDES(join_mutex_) {
    if (how == Stop::Shutdown) {
      state_->begin_shutdown();
    } else {
      state_->begin_drain();
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) driver_->wake(i);
    // One caller joins; the others wait here until it has.
    kiln::MutexLock lock(join_mutex_);
    if (joined_) return;
    // Every slot stops before the timekeeper: a drain still needs it.
    driver_->join();
    state_->end_timekeeping();
    if (timekeeper_.joinable()) timekeeper_.join();
    joined_ = true;
  }

  // `packet`: header and body, as written to a worker.
  std::shared_ptr<Job> submit(std::string packet, std::chrono::milliseconds timeout,
                              std::shared_ptr<CompletionState> completions, std::uint64_t tag) {
    PoolState::Submitted submitted =
        state_->submit(std::move(packet), timeout, std::move(completions), tag);
    if (submitted.slot_to_wake) driver_->wake(*submitted.slot_to_wake);
    return std::move(submitted.job);
  }

  const std::shared_ptr<PoolState>& state() const { return state_; }

 private:
  // Shared with the Tickets, which outlive the pool's threads.
  std::shared_ptr<PoolState> state_;
  // Not changed once the constructor has returned; the driver's threads
  // have ended (stop()) before either goes.
  std::unique_ptr<SlotDriver> driver_;
  std::vector<std::unique_ptr<WorkerSlot>> slots_;
  std::thread timekeeper_;
  kiln::Mutex join_mutex_;
  bool joined_ KILN_GUARDED_BY(join_mutex_) = false;
};

}  // namespace detail

RequestResult Ticket::get() const {
  return state_->outcome(*job_);
}

bool Ticket::wait_for(std::chrono::milliseconds span) const {
  return state_->wait_for_outcome(*job_, span);
}

bool Ticket::cancel() const {
  return state_->cancel(*job_);
}

WorkerPool::WorkerPool(PoolOptions options)
    : core_(std::make_unique<detail::PoolCore>(std::move(options))) {}

WorkerPool::~WorkerPool() = default;
WorkerPool::WorkerPool(WorkerPool&&) noexcept = default;
WorkerPool& WorkerPool::operator=(WorkerPool&&) noexcept = default;

// A request is encoded straight into its packet; a body given is copied
// behind a header.
Ticket WorkerPool::submit(const Request& request, std::chrono::milliseconds timeout) {
  return Ticket(core_->state(),
                core_->submit(kiln::encode_request_packet(request), timeout, nullptr, 0));
}

Ticket WorkerPool::submit_body(std::string body, std::chrono::milliseconds timeout) {
  return Ticket(core_->state(), core_->submit(kiln::packet_bytes(body), timeout, nullptr, 0));
}

Ticket WorkerPool::submit(const Request& request, std::chrono::milliseconds timeout,
                          CompletionQueue& queue, std::uint64_t tag) {
  return Ticket(core_->state(),
                core_->submit(kiln::encode_request_packet(request), timeout, queue.state_, tag));
}

Ticket WorkerPool::submit_body(std::string body, std::chrono::milliseconds timeout,
                               CompletionQueue& queue, std::uint64_t tag) {
  return Ticket(core_->state(),
                core_->submit(kiln::packet_bytes(body), timeout, queue.state_, tag));
}

void WorkerPool::shutdown() {
  core_->stop(detail::PoolCore::Stop::Shutdown);
}

void WorkerPool::drain() {
  core_->stop(detail::PoolCore::Stop::Drain);
}

std::size_t WorkerPool::size() const {
  return core_->state()->options().workers;
}

PoolStats WorkerPool::stats() const {
  return core_->state()->stats();
}

}  // namespace pictor_kiln
