// Where the running bench program lies: the workers it measures are beside it.
#pragma once

#include <unistd.h>

#include <array>
#include <string>

namespace kiln::bench {

inline std::string own_directory() {
  std::array<char, 4096> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return ".";
  const std::string self(path.data(), static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/'));
}

}  // namespace kiln::bench
