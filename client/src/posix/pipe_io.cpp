#include "posix/pipe_io.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace pictor_kiln::detail {
namespace {

// Set on a thread that blocks SIGPIPE for good (the pool's own threads): its
// writes then cost one system call, not four. Other threads (a Worker driven
// from the caller's thread) get the guard around each write, since the mask
// of a thread that is not ours is not ours to change for longer.
thread_local bool sigpipe_blocked_for_good = false;

IoOutcome from_errno(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return {IoOutcome::State::WouldBlock};
  if (code == EPIPE) return {IoOutcome::State::Closed};
  return {IoOutcome::State::Failed, 0, code};
}

sigset_t pipe_signal_set() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGPIPE);
  return set;
}

// Takes a SIGPIPE that a failed write raised off this thread's pending set.
void discard_pending_sigpipe(const sigset_t& pipe_signal) {
  const timespec no_wait{0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
  }
}

// Blocks SIGPIPE on this thread for the lifetime of the guard. A SIGPIPE that
// a write raised meanwhile is taken off the pending set before the old mask
// returns, unless one was pending already (that one is not ours to swallow).
class SigpipeGuard {
 public:
  SigpipeGuard() : pipe_signal_(pipe_signal_set()) {
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &old_mask_);
  }
  ~SigpipeGuard() { ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void discard_raised() {
    if (!was_pending_) discard_pending_sigpipe(pipe_signal_);
  }

 private:
  sigset_t pipe_signal_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

IoOutcome read_some(int fd, char* scratch, std::size_t scratch_size, std::string& out) {
  const ssize_t n = ::read(fd, scratch, scratch_size);
  if (n < 0) return from_errno(errno);
  out.append(scratch, static_cast<std::size_t>(n));
  return {IoOutcome::State::Moved, static_cast<std::size_t>(n)};
}

IoOutcome write_some(int fd, std::string_view bytes) {
  if (sigpipe_blocked_for_good) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return {IoOutcome::State::Moved, static_cast<std::size_t>(n)};
    const int code = errno;
    // Blocked, the signal would stay pending on this thread for good.
    if (code == EPIPE) discard_pending_sigpipe(pipe_signal_set());
    return from_errno(code);
  }
  SigpipeGuard guard;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int code = errno;
  if (n >= 0) return {IoOutcome::State::Moved, static_cast<std::size_t>(n)};
  if (code == EPIPE) guard.discard_raised();
  return from_errno(code);
}

void block_sigpipe_on_this_thread() {
  const sigset_t pipe_signal = pipe_signal_set();
  if (::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr) == 0) sigpipe_blocked_for_good = true;
}

}  // namespace pictor_kiln::detail
