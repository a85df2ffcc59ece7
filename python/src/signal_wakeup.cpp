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

// The outermost wait on the main thread, for a forked child to undo.
// Guarded by the GIL.
struct OutermostWait {
  bool active = false;
  int read_end = -1;
  int write_end = -1;
  int replaced = -1;
  unsigned long waiter = 0;  // the waiting thread
};

OutermostWait outermost;

void open_pipe(int& read_end, int& write_end) {
  int ends[2];
  // Non-blocking, as set_wakeup_fd requires: the handler never waits. Not
  // inherited by what a child execs.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "no pipe to wait for signals on");
  }
  read_end = ends[0];
  write_end = ends[1];
}

void close_pipe(int read_end, int write_end) {
  ::close(read_end);
  ::close(write_end);
}

int set_wakeup_fd(int fd) {
  // Looked up once, and kept for the process's life: a wait may come as
  // the interpreter ends, when importing is no longer safe, and each wait
  // calls it twice.
  static PyObject* const function =
      py::object(py::module_::import("signal").attr("set_wakeup_fd")).release().ptr();
  // Without a warning when the pipe is full: a full pipe already wakes the
  // wait, and Python's flags hold every signal that could not be written.
  static PyObject* const options = [] {
    py::dict options;
    options["warn_on_full_buffer"] = false;
    return options.release().ptr();
  }();
  const py::tuple arguments = py::make_tuple(fd);
  PyObject* replaced = PyObject_Call(function, arguments.ptr(), options);
  if (replaced == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(replaced).cast<int>();
}

void set_back(int fd) {
  try {
    static_cast<void>(set_wakeup_fd(fd));
  } catch (py::error_already_set& raised) {
    raised.discard_as_unraisable("pictor_kiln: setting the signal wake-up descriptor back");
  }
}

}  // namespace

SignalWakeup::SignalWakeup() {
  open_pipe(read_end_, write_end_);
  try {
    replaced_ = set_wakeup_fd(write_end_);
  } catch (...) {
    close_pipe(read_end_, write_end_);
    throw;
  }
  // A wait nested in it (a signal handler that waits) sets back the outer
  // one's descriptor, as any wait does the one it replaced.
  if (!outermost.active) {
    outermost = {true, read_end_, write_end_, replaced_, PyThread_get_thread_ident()};
    outermost_ = true;
  }
}

SignalWakeup::~SignalWakeup() {
  set_back(replaced_);
  // What came after the last look, or after the reply woke the wait.
  pass_on_signals();
  close_pipe(read_end_, write_end_);
  if (outermost_) outermost.active = false;
}

void SignalWakeup::after_fork_in_child() {
  // The forking thread may itself be in the wait (a signal handler that
  // forked): that wait goes on here, and ends as usual.
  if (!outermost.active || outermost.waiter == PyThread_get_thread_ident()) return;
  set_back(outermost.replaced);
  close_pipe(outermost.read_end, outermost.write_end);
  outermost = OutermostWait{};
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
