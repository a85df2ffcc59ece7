/*
 * Provides the paths of the three programs the tests start, each computed once into a
 * function-local static. On POSIX they are the paths the build defines. On Windows each relative
 * path from the build is joined to the running test's folder and returned as UTF-8.
 */
#include "programs.hpp"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#endif

namespace client_test {

#ifdef _WIN32

namespace {

// `relative` (to the folder of the running test) as an absolute UTF-8 path.
std::string beside_this_test(const char* relative) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // A truncated path comes back with length equal to the buffer size, so the buffer doubles and
    // the call repeats: 260 grows to 520. A shorter length is the whole path.
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::filesystem::path path =
      (std::filesystem::path(self).parent_path() / relative).lexically_normal();
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

const std::string& worker_program() {
  static const std::string path = beside_this_test(KILN_WORKER_FROM_TEST);
  return path;
}
const std::string& kiln_send_program() {
  static const std::string path = beside_this_test(KILN_SEND_FROM_TEST);
  return path;
}
const std::string& fake_worker_program() {
  static const std::string path = beside_this_test(KILN_FAKE_WORKER_FROM_TEST);
  return path;
}

#else

const std::string& worker_program() {
  static const std::string path = KILN_WORKER_PATH;
  return path;
}
const std::string& kiln_send_program() {
  static const std::string path = KILN_SEND_PATH;
  return path;
}
const std::string& fake_worker_program() {
  static const std::string path = KILN_FAKE_WORKER_PATH;
  return path;
}

#endif

}  // namespace client_test
