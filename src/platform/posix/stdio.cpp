#include "platform/stdio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace kiln {

void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

Result<std::size_t, IoError> read_stdin(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(last_os_io_error());
  }
}

Result<std::size_t, IoError> write_stdout(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(last_os_io_error());
  }
}

Result<void, IoError> write_all_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_io_error());
    }
    if (n == 0) return Err(IoError::of_kind(ErrorKind::WriteZero));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

}  // namespace kiln
