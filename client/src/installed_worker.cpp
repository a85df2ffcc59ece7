#include "pictor_kiln/installed_worker.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <utility>

namespace pictor_kiln {
namespace {

// Set by the build: where `cmake --install` and the packages put the worker.
constexpr const char* kInstalledWorker = KILN_INSTALLED_WORKER;

// The variable's value in UTF-8, empty when it is not set.
std::string worker_from_environment() {
#ifdef _WIN32
  const wchar_t* value = ::_wgetenv(L"PICTOR_KILN_WORKER");
  if (value == nullptr || *value == L'\0') return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), length, nullptr, nullptr);
  text.pop_back();  // the terminating zero the length counted
  return text;
#else
  const char* value = std::getenv("PICTOR_KILN_WORKER");
  return value == nullptr ? std::string() : std::string(value);
#endif
}

}  // namespace

std::vector<std::string> default_worker_command() {
  std::string worker = worker_from_environment();
  if (worker.empty()) worker = kInstalledWorker;
  return {std::move(worker)};
}

}  // namespace pictor_kiln
