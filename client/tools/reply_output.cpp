#include "reply_output.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

#include "pictor_kiln/protocol/errno_text.hpp"
#include "pictor_kiln/protocol/json_form.hpp"

namespace kiln::send {
namespace {

// One system write per this much output: a line per write costs more than
// the rest of kiln-send together.
constexpr std::size_t kFlushAt = 64 * 1024;

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    // Text mode: the C runtime turns each LF into CR LF.
    const int n = ::_write(fd, bytes.data(),
                           static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 20)));
#else
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
#ifndef _WIN32
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
#endif
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool ReplyOutput::add_line(std::string_view line) {
  if (failure_) return false;
  buffer_.append(line);
  buffer_.push_back('\n');
  return buffer_.size() < kFlushAt || flush();
}

bool ReplyOutput::add_reply(const pictor_kiln::Response& reply) {
  if (failure_) return false;
  kiln::append_response_json(buffer_, reply);
  buffer_.push_back('\n');
  return buffer_.size() < kFlushAt || flush();
}

bool ReplyOutput::flush() {
  if (failure_) return false;
  if (buffer_.empty()) return true;
  const int error = write_all(1, buffer_);
  buffer_.clear();
  if (error != 0) failure_ = kiln::errno_text(error);
  return !failure_;
}

}  // namespace kiln::send
