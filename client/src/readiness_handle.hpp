// ReadinessHandle: the system object behind CompletionQueue::native_handle(),
// which the queue sets when it stops being empty and clears when it becomes
// empty again. An eventfd on POSIX, a manual-reset event on Windows: both
// stay ready until cleared, which gives the level-triggered readiness that
// every event loop can watch.
//
// Not thread-safe: the queue calls set() and clear() under its own mutex.
#pragma once

#include <string>

#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/result.hpp"

namespace pictor_kiln::detail {

class ReadinessHandle {
 public:
  using Native = CompletionQueue::NativeHandle;

  // Fails with the system's reason when it refuses the object.
  static Result<ReadinessHandle, std::string> create();

  ReadinessHandle(ReadinessHandle&& other) noexcept;
  ReadinessHandle& operator=(ReadinessHandle&&) = delete;
  ReadinessHandle(const ReadinessHandle&) = delete;
  ReadinessHandle& operator=(const ReadinessHandle&) = delete;
  ~ReadinessHandle();

  void set();
  void clear();
  Native native() const { return native_; }

 private:
  explicit ReadinessHandle(Native native) : native_(native) {}

  Native native_;
};

}  // namespace pictor_kiln::detail
