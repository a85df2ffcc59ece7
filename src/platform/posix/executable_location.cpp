#include "platform/executable_location.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/os_error.hpp"

namespace kiln {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

Result<NativePath, IoError> executable_path() {
  // Linux names the running executable here, already absolute and with its
  // links resolved. readlink does not say whether the name was cut off to
  // fit, so a name that fills the buffer is read again with more room.
  NativePath buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return Err(last_os_io_error());
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

NativePath path_beside_executable(NativePath executable, std::string_view name) {
  // The file name is dropped as text: POSIX resolves ".." only after a
  // directory, so "dir/worker/../GLSL" would fail with ENOTDIR.
  const auto slash = executable.rfind('/');
  executable.erase(slash == NativePath::npos ? 0 : slash + 1);
  executable.append(name);
  return executable;
}

Result<NativePath, IoError> canonical_path(const NativePath& path) {
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (resolved == nullptr) return Err(last_os_io_error());
  return NativePath(resolved.get());
}

}  // namespace kiln
