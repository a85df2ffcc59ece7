#include "signal_wakeup.hpp"

#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

int set_wakeup_fd(int fd) {
  // Without a warning when the pipe is full: a full pipe already wakes the
  // wait, and Python's flags hold every signal that could not be written.
  return py::module_::import("signal")
      .attr("set_wakeup_fd")(fd, py::arg("warn_on_full_buffer") = false)
      .cast<int>();
}

}  // namespace

SignalWakeup::SignalWakeup() {
  int ends[2];
  // Non-blocking, as set_wakeup_fd requires: the handler never waits.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "no pipe to wait for signals on");
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
  try {
    replaced_ = set_wakeup_fd(write_end_);
  } catch (...) {
    ::close(read_end_);
    ::close(write_end_);
    throw;
  }
}

SignalWakeup::~SignalWakeup() {
  try {
    static_cast<void>(set_wakeup_fd(replaced_));
  } catch (py::error_already_set& raised) {
    raised.discard_as_unraisable("pictor_kiln: setting the signal wake-up descriptor back");
  }
  pass_on_signals();
  ::close(read_end_);
  ::close(write_end_);
}

bool SignalWakeup::wait(const CompletionQueue& queue, int timeout_ms) {
  pollfd fds[2] = {{queue.native_handle(), POLLIN, 0}, {read_end_, POLLIN, 0}};
  // A signal may also interrupt poll() itself (EINTR): the caller looks at
  // the signal flags either way.
  if (::poll(fds, 2, timeout_ms) <= 0) return false;
  if ((fds[0].revents & POLLIN) != 0) return true;
  pass_on_signals();
  return false;
}

void SignalWakeup::pass_on_signals() {
  char numbers[64];
  for (;;) {
    const ssize_t n = ::read(read_end_, numbers, sizeof numbers);
    if (n <= 0) return;
    // As the handler does: a descriptor that cannot take them loses them.
    if (replaced_ >= 0) static_cast<void>(::write(replaced_, numbers, static_cast<size_t>(n)));
  }
}

}  // namespace pictor_kiln::python

#endif
