#include "pictor_kiln/completion_queue.hpp"

#include <algorithm>
#include <utility>

#include "completion_state.hpp"

namespace pictor_kiln {
namespace detail {
namespace {

// Bounded, so that a time-out of milliseconds::max() cannot overflow the
// clock; a wait that long ends in nothing all the same.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  constexpr std::chrono::hours kLongestWait{24 * 365};
  return std::chrono::steady_clock::now() +
         std::clamp<std::chrono::milliseconds>(timeout, {}, kLongestWait);
}

}  // namespace

void CompletionState::push(Completion&& completion) {
  bool enough = false;
  {
    kiln::MutexLock lock(mutex_);
    completions_.push_back(std::move(completion));
    if (watched_ && completions_.size() == 1) ready_.set();
    if (completions_.size() >= fewest_awaited_) {
      // Each waiter whose count is not yet reached says so again.
      fewest_awaited_ = kNoneAwaited;
      enough = true;
    }
  }
  // Notified once the lock is let go, so that a waiter woken does not at
  // once wait for it.
  arrived_.notify_one();
  if (enough) enough_.notify_all();
}

CompletionQueue::NativeHandle CompletionState::native_handle() {
  kiln::MutexLock lock(mutex_);
  if (!watched_) {
    watched_ = true;
    if (!completions_.empty()) ready_.set();
  }
  return ready_.native();
}

std::optional<Completion> CompletionState::try_next() {
  kiln::MutexLock lock(mutex_);
  return take();
}

std::optional<Completion> CompletionState::next(std::chrono::milliseconds timeout) {
  kiln::MutexLock lock(mutex_);
  // The clock is read only by a caller that has to wait.
  if (completions_.empty()) {
    const auto until = deadline_after(timeout);
    while (completions_.empty()) {
      if (arrived_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
    }
  }
  return take();
}

std::size_t CompletionState::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
  const auto until = deadline_after(timeout);
  kiln::MutexLock lock(mutex_);
  while (completions_.size() < count) {
    fewest_awaited_ = std::min(fewest_awaited_, count);
    if (enough_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
  }
  return completions_.size();
}

std::size_t CompletionState::size() const {
  kiln::MutexLock lock(mutex_);
  return completions_.size();
}

std::optional<Completion> CompletionState::take() {
  // Moved once, straight into what is returned: a Completion is not small.
  std::optional<Completion> oldest;
  if (completions_.empty()) return oldest;
  oldest.emplace(std::move(completions_.front()));
  completions_.pop_front();
  if (watched_ && completions_.empty()) ready_.clear();
  return oldest;
}

}  // namespace detail

Result<CompletionQueue, std::string> CompletionQueue::create() {
  Result<detail::ReadinessHandle, std::string> ready = detail::ReadinessHandle::create();
  if (!ready) return Err{std::move(ready).error()};
  return CompletionQueue(std::make_shared<detail::CompletionState>(std::move(ready).value()));
}

CompletionQueue::CompletionQueue(std::shared_ptr<detail::CompletionState> state)
    : state_(std::move(state)) {}

std::optional<Completion> CompletionQueue::try_next() {
  return state_->try_next();
}

std::optional<Completion> CompletionQueue::next(std::chrono::milliseconds timeout) {
  return state_->next(timeout);
}

std::size_t CompletionQueue::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
  return state_->wait_for_count(count, timeout);
}

std::size_t CompletionQueue::size() const {
  return state_->size();
}

CompletionQueue::NativeHandle CompletionQueue::native_handle() const {
  return state_->native_handle();
}

}  // namespace pictor_kiln
