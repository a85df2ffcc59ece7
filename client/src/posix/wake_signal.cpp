#include "wake_signal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "posix/wake_signal_native.hpp"

namespace pictor_kiln::detail {

WakeSignal::WakeSignal() : native_(std::make_unique<Native>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = errno;
    return;
  }
  native_->read_end = UniqueFd(fds[0]);
  native_->write_end = UniqueFd(fds[1]);
}

WakeSignal::~WakeSignal() = default;

void WakeSignal::signal() {
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost.
  [[maybe_unused]] const ssize_t n = ::write(native_->write_end.get(), &byte, 1);
}

void WakeSignal::wait_until(Clock::time_point until) {
  pollfd fd{native_->read_end.get(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(wait_milliseconds(until))) > 0) native_->consume();
}

void WakeSignal::Native::consume() {
  // One read: signals beyond what it takes leave the pipe readable, and the
  // next wait returns at once and takes them, which costs less than a
  // second read after every wake-up.
  char sink[256];
  [[maybe_unused]] const ssize_t n = ::read(read_end.get(), sink, sizeof sink);
}

}  // namespace pictor_kiln::detail
