#include "readiness_handle.hpp"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "os_error.hpp"

namespace pictor_kiln::detail {

// An eventfd is readable while its counter is above zero; set() raises it to
// one, clear() reads it back to zero. Non-blocking, so that a clear() of a
// handle already clear cannot hang.
Result<ReadinessHandle, std::string> ReadinessHandle::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Err{"eventfd: " + os_error_text(errno)};
  return ReadinessHandle(fd);
}

ReadinessHandle::ReadinessHandle(ReadinessHandle&& other) noexcept
    : native_(std::exchange(other.native_, -1)) {}

ReadinessHandle::~ReadinessHandle() {
  if (native_ >= 0) ::close(native_);
}

// Neither call can fail on a valid eventfd whose counter stays at 0 or 1.
void ReadinessHandle::set() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(native_, &one, sizeof one);
}

void ReadinessHandle::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(native_, &count, sizeof count);
}

}  // namespace pictor_kiln::detail
