// NativeThread: a thread with a stack of a chosen size.
//
// The run time's threads do little (the workers only wait; the blocking
// threads make one system call at a time), and on a virtual machine the
// default 8 MiB stacks make starting and ending them several times dearer.
#pragma once

#include <cstddef>

#include "common/unique_job.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"

namespace kiln {

class NativeThread {
 public:
  // Starts `body` on a new thread; the error is the system's code.
  static Result<NativeThread, int> start(std::size_t stack_size, UniqueJob body);

  // For test programs: the `nth` start from now on (1: the next one) fails
  // with `error`, as when the system refuses a thread. The worker never
  // calls it.
  static void refuse_start_for_test(unsigned nth, int error);

  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  NativeThread& operator=(NativeThread&& other) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread();  // joins a thread that was not joined

  bool joinable() const { return joinable_; }
  void join();

 private:
  // The error of a start refused by refuse_start_for_test, or 0.
  static int injected_refusal();

  // pthread_t on POSIX, HANDLE on Windows: both fit.
  void* handle_ = nullptr;
  bool joinable_ = false;
};

}  // namespace kiln
