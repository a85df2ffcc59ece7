/*
 * Starts and joins Windows threads: start moves the job onto the heap, run_body takes it back and
 * runs it, and join waits, closes the handle and clears joinable_.
 */
#include "platform/native_thread.hpp"

#include <windows.h>

#include <memory>

namespace kiln {

namespace {

DWORD WINAPI run_body(LPVOID body) {
  std::unique_ptr<UniqueJob> job(static_cast<UniqueJob*>(body));
  (*job)();
  return 0;
}

}  // namespace

Result<NativeThread, int> NativeThread::start(std::size_t stack_size, UniqueJob body) {
  if (const int refused = injected_refusal(); refused != 0) return Err(refused);
  auto job = std::make_unique<UniqueJob>(std::move(body));
  // The stack size is only reserved, not committed up front; zero takes the executable's default.
  HANDLE thread = ::CreateThread(nullptr, stack_size, &run_body, job.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // The job is still owned here, so its unique_ptr frees it on failure.
  if (thread == nullptr) return Err(static_cast<int>(::GetLastError()));
  job.release();  // the thread owns it now
  NativeThread started;
  started.handle_ = thread;
  started.joinable_ = true;
  return started;
}

void NativeThread::join() {
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  ::CloseHandle(static_cast<HANDLE>(handle_));
  joinable_ = false;
}

}  // namespace kiln
