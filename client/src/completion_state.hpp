// What the copies of a CompletionQueue share, and what the pool's requests
// push to: the completions in the order they finished, and the handle that is
// ready while there are any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "readiness_handle.hpp"

namespace pictor_kiln::detail {

class CompletionState {
 public:
  explicit CompletionState(ReadinessHandle ready) : ready_(std::move(ready)) {}

  // Called by the pool with its own mutex held: quick, and it never calls
  // back into the pool.
  void push(Completion&& completion) KILN_EXCLUDES(mutex_);
  std::optional<Completion> try_next() KILN_EXCLUDES(mutex_);
  std::optional<Completion> next(std::chrono::milliseconds timeout) KILN_EXCLUDES(mutex_);
  std::size_t wait_for_count(std::size_t count, std::chrono::milliseconds timeout)
      KILN_EXCLUDES(mutex_);
  std::size_t size() const KILN_EXCLUDES(mutex_);
  CompletionQueue::NativeHandle native_handle() KILN_EXCLUDES(mutex_);

 private:
  // Takes the oldest completion; clears the handle when it was the last.
  std::optional<Completion> take() KILN_REQUIRES(mutex_);

  mutable kiln::Mutex mutex_;
  std::condition_variable arrived_;
  // For wait_for_count(): woken when as many completions wait as the
  // smallest count one of its callers waits for, and not before.
  std::condition_variable enough_;
  std::size_t fewest_awaited_ KILN_GUARDED_BY(mutex_) = kNoneAwaited;
  static constexpr std::size_t kNoneAwaited = static_cast<std::size_t>(-1);
  std::deque<Completion> completions_ KILN_GUARDED_BY(mutex_);
  // Once watched, ready exactly while `completions_` is not empty; set and
  // cleared with `mutex_` held, so that the two never disagree for a
  // watcher that then takes the lock.
  ReadinessHandle ready_;
  // Someone has asked for the handle. Until then nobody can watch it, and
  // the two system calls per completion that keep it are spared.
  bool watched_ KILN_GUARDED_BY(mutex_) = false;
};

}  // namespace pictor_kiln::detail
