// kiln-reference-worker: the least a worker can do per request, as the
// yardstick for kiln-worker-bench.
//
// One thread, blocking read() and write() on fds 0, 1 and 2: read the 8-byte
// little-endian length, read exactly that many body bytes, write one short
// log line, write the fixed 12-byte reply. The body is not decoded. The two
// renderer lines on stdout are the real worker's, so the driver reads both
// workers' output the same way. Like the real worker it exits with status 1
// once its input ends.
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pictor_kiln/protocol/packet.hpp"

namespace {

constexpr std::string_view kLogLine = "[kiln-reference] Handling request\n";

enum class Outcome { done, end_of_input, failed };

Outcome read_exact(unsigned char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(STDIN_FILENO, into, size);
    if (got == 0) return Outcome::end_of_input;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Outcome::failed;
    }
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return Outcome::done;
}

bool write_all(int fd, const void* bytes, std::size_t size) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t put = ::write(fd, from, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    from += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_line(int fd, std::string_view line) {
  return write_all(fd, line.data(), line.size());
}

// Serves until input ends or a stream fails.
void serve() {
  for (;;) {
    unsigned char header[kiln::kPacketHeaderSize];
    if (read_exact(header, sizeof header) != Outcome::done) return;
    const std::uint64_t length = kiln::decode_packet_header(header);
    // Uninitialised on purpose: read() touches every page anyway.
    std::unique_ptr<unsigned char[]> body(new unsigned char[length]);
    if (read_exact(body.get(), length) != Outcome::done) return;
    if (!write_line(STDERR_FILENO, kLogLine)) return;
    if (!write_all(STDOUT_FILENO, kiln::kFixedReply.data(), kiln::kFixedReply.size())) return;
  }
}

}  // namespace

int main() {
  // The wrapper's lines carry no line end of their own.
  if (!write_line(STDOUT_FILENO, std::string(kiln::kConstructorLine) + "\n")) return EXIT_FAILURE;
  serve();
  (void)write_line(STDOUT_FILENO, std::string(kiln::kDestructorLine) + "\n");
  return 1;
}
