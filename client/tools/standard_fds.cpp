#include "standard_fds.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kiln::send {

#ifdef _WIN32

ClosedStandardFds reserve_standard_fds() {
  return {};
}

#else

namespace {

// True when `fd` was closed; it is open on /dev/null afterwards (or, should
// even that fail, stays closed).
bool reserve(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  // The lowest free number is `fd` itself, since the ones below are open.
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened >= 0 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
  return true;
}

}  // namespace

ClosedStandardFds reserve_standard_fds() {
  ClosedStandardFds closed;
  closed.input = reserve(STDIN_FILENO);
  closed.output = reserve(STDOUT_FILENO);
  closed.error = reserve(STDERR_FILENO);
  return closed;
}

#endif

}  // namespace kiln::send
