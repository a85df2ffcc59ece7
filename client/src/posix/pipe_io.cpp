#include "posix/pipe_io.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace pictor_kiln::detail {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

IoOutcome from_errno(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return {IoOutcome::State::WouldBlock};
  if (code == EPIPE) return {IoOutcome::State::Closed};
  return {IoOutcome::State::Failed, 0, code};
}

// Blocks SIGPIPE on this thread for the lifetime of the guard. A SIGPIPE that
// a write raised meanwhile is taken off the pending set before the old mask
// returns, unless one was pending already (that one is not ours to swallow).
class SigpipeGuard {
 public:
  SigpipeGuard() {
    ::sigemptyset(&pipe_signal_);
    ::sigaddset(&pipe_signal_, SIGPIPE);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &old_mask_);
  }
  ~SigpipeGuard() { ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void discard_raised() {
    if (was_pending_) return;
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_signal_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

IoOutcome read_some(int fd, std::string& out) {
  const std::size_t old_size = out.size();
  out.resize(old_size + kReadChunk);
  const ssize_t n = ::read(fd, out.data() + old_size, kReadChunk);
  const int code = errno;
  out.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n < 0) return from_errno(code);
  return {IoOutcome::State::Moved, static_cast<std::size_t>(n)};
}

IoOutcome write_some(int fd, std::string_view bytes) {
  SigpipeGuard guard;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int code = errno;
  if (n >= 0) return {IoOutcome::State::Moved, static_cast<std::size_t>(n)};
  if (code == EPIPE) guard.discard_raised();
  return from_errno(code);
}

}  // namespace pictor_kiln::detail
