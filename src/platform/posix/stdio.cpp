#include "platform/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace kiln {

namespace {

// A parent may hand over a descriptor in non-blocking mode. The mode belongs
// to the open file, which the parent shares, so it stays as it is: a call
// that finds no data or no room yet waits here until there is some and is
// made again.
bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void wait_until_ready(int fd, short events) {
  pollfd watched{fd, events, 0};
  while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
  }
}

// Makes `call`, one read() or write() on `fd`, until it transfers something
// (or reaches the end) or fails: a call that would block waits for `events`
// first, an interrupted one is made again.
template <class Call>
Result<std::size_t, IoError> transfer(int fd, short events, Call call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (would_block()) {
      wait_until_ready(fd, events);
    } else if (errno != EINTR) {
      return Err(last_os_io_error());
    }
  }
}

}  // namespace

void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) ::close(opened);
    }
  }
  // A write past the file-size limit fails with EFBIG like any failed write,
  // rather than ending the process by signal.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

Result<std::size_t, IoError> read_stdin(std::span<std::uint8_t> into) {
  return transfer(STDIN_FILENO, POLLIN,
                  [into] { return ::read(STDIN_FILENO, into.data(), into.size()); });
}

Result<std::size_t, IoError> write_stdout(std::span<const std::uint8_t> bytes) {
  return transfer(STDOUT_FILENO, POLLOUT,
                  [bytes] { return ::write(STDOUT_FILENO, bytes.data(), bytes.size()); });
}

Result<void, IoError> write_all_stderr(std::string_view text) {
  while (!text.empty()) {
    Result<std::size_t, IoError> written = transfer(STDERR_FILENO, POLLOUT, [text] {
      return ::write(STDERR_FILENO, text.data(), text.size());
    });
    if (!written) return Err(std::move(written).error());
    if (written.value() == 0) return Err(IoError::of_kind(ErrorKind::WriteZero));
    text.remove_prefix(written.value());
  }
  return Ok{};
}

void wait_for_room_on_stdout() {
  wait_until_ready(STDOUT_FILENO, POLLOUT);
}

}  // namespace kiln
