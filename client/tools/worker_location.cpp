#include "worker_location.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kiln::send {
namespace {

namespace fs = std::filesystem;

// On Windows a narrow path is read in the ANSI code page, which cannot hold
// every name: UTF-8 goes through char8_t both ways.
fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The running executable, or `argv0` where the system will not say.
fs::path own_executable(const char* argv0) {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) break;
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // cut short: try again with more room
  }
#else
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) return self;
#endif
  return from_utf8(argv0);
}

}  // namespace

std::string default_worker_path(const char* argv0) {
  const fs::path self = own_executable(argv0);
  const fs::path beside = self.parent_path() / KILN_WORKER_FILE_NAME;
  std::error_code error;
  if (fs::exists(beside, error)) return to_utf8(beside);
  return to_utf8((self.parent_path() / KILN_INSTALLED_WORKER_FROM_BIN).lexically_normal());
}

bool names_a_path(const std::string& program) {
#ifdef _WIN32
  return program.find_first_of("/\\:") != std::string::npos;
#else
  return program.find('/') != std::string::npos;
#endif
}

std::optional<std::string> why_worker_cannot_start(const std::string& path) {
#ifdef _WIN32
  // Windows has no execute permission to test: a file that is there is
  // worth trying, and starting it says the rest.
  const int found = ::_waccess(from_utf8(path).c_str(), 0);
#else
  const int found = ::access(path.c_str(), X_OK);
#endif
  if (found == 0) return std::nullopt;
  return std::generic_category().message(errno);
}

}  // namespace kiln::send
