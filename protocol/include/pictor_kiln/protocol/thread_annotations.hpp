// Mutex and MutexLock: std::mutex and its lock, annotated so that clang's
// -Wthread-safety checks what each mutex guards.
//
// A member declared KILN_GUARDED_BY(mutex_) may only be touched while
// mutex_ is held; a function declared KILN_REQUIRES(mutex_) may only be
// called with it held. libstdc++'s own mutex carries no annotations, hence
// these thin wrappers. Other compilers see plain std::mutex code.
//
// Condition variables wait on MutexLock::native(). The analysis does not look
// into a predicate lambda, so a wait is written as a loop in the annotated
// function instead:  while (!ready_) wake_.wait(lock.native());
#pragma once

#include <mutex>

#if defined(__clang__)
#define KILN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KILN_THREAD_ANNOTATION(x)
#endif

#define KILN_CAPABILITY(name) KILN_THREAD_ANNOTATION(capability(name))
#define KILN_SCOPED_CAPABILITY KILN_THREAD_ANNOTATION(scoped_lockable)
#define KILN_GUARDED_BY(mutex) KILN_THREAD_ANNOTATION(guarded_by(mutex))
#define KILN_PT_GUARDED_BY(mutex) KILN_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define KILN_REQUIRES(...) KILN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KILN_EXCLUDES(...) KILN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KILN_ACQUIRE(...) KILN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KILN_TRY_ACQUIRE(...) KILN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KILN_RELEASE(...) KILN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KILN_RETURN_CAPABILITY(x) KILN_THREAD_ANNOTATION(lock_returned(x))
#define KILN_NO_THREAD_SAFETY_ANALYSIS KILN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kiln {

class KILN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KILN_ACQUIRE() { mutex_.lock(); }
  // For a thread that must not wait: true when it now holds the mutex.
  bool try_lock() KILN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() KILN_RELEASE() { mutex_.unlock(); }

  // For MutexLock alone.
  std::mutex& native() KILN_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class KILN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KILN_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() KILN_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // What std::condition_variable waits on; the mutex is held again whenever
  // a wait returns, which is all the analysis needs to know.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kiln
