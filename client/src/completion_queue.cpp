#include "pictor_kiln/completion_queue.hpp"

#include <algorithm>
#include <utility>

#include "completion_state.hpp"

namespace pictor_kiln {
namespace detail {

void CompletionState::push(Completion completion) {
  kiln::MutexLock lock(mutex_);
  completions_.push_back(std::move(completion));
  if (completions_.size() == 1) ready_.set();
  arrived_.notify_one();
}

std::optional<Completion> CompletionState::try_next() {
  kiln::MutexLock lock(mutex_);
  return take();
}

std::optional<Completion> CompletionState::next(std::chrono::milliseconds timeout) {
  // Bounded, so that a time-out of milliseconds::max() cannot overflow the
  // clock; a wait that long ends in nothing all the same.
  constexpr std::chrono::hours kLongestWait{24 * 365};
  const auto until = std::chrono::steady_clock::now() +
                     std::clamp<std::chrono::milliseconds>(timeout, {}, kLongestWait);
  kiln::MutexLock lock(mutex_);
  while (completions_.empty()) {
    if (arrived_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
  }
  return take();
}

std::size_t CompletionState::size() const {
  kiln::MutexLock lock(mutex_);
  return completions_.size();
}

std::optional<Completion> CompletionState::take() {
  if (completions_.empty()) return std::nullopt;
  Completion oldest = std::move(completions_.front());
  completions_.pop_front();
  if (completions_.empty()) ready_.clear();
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

std::size_t CompletionQueue::size() const {
  return state_->size();
}

CompletionQueue::NativeHandle CompletionQueue::native_handle() const {
  return state_->native_handle();
}

}  // namespace pictor_kiln
