/*
 * Starts and joins POSIX threads: start moves the job onto the heap, run_body takes ownership of
 * it and runs it, and join waits and clears joinable_.
 */
#include "platform/native_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace kiln {

// handle_ holds the pthread_t cast to a pointer, so it must fit.
static_assert(sizeof(pthread_t) <= sizeof(void*));

namespace {

void* run_body(void* body) {
  std::unique_ptr<UniqueJob> job(static_cast<UniqueJob*>(body));
  (*job)();
  return nullptr;
}

}  // namespace

Result<NativeThread, int> NativeThread::start(std::size_t stack_size, UniqueJob body) {
  // A nonzero injected refusal is returned as if thread creation had failed.
  if (const int refused = injected_refusal(); refused != 0) return Err(refused);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));
  auto job = std::make_unique<UniqueJob>(std::move(body));
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attributes, &run_body, job.get());
  ::pthread_attr_destroy(&attributes);
  // The job is still owned here, so its unique_ptr frees it on failure.
  if (error != 0) return Err(error);
  job.release();  // the thread owns it now
  NativeThread started;
  started.handle_ = reinterpret_cast<void*>(thread);
  started.joinable_ = true;
  return started;
}

void NativeThread::join() {
  ::pthread_join(reinterpret_cast<pthread_t>(handle_), nullptr);
  joinable_ = false;
}

}  // namespace kiln
