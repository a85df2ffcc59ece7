#include "os_error.hpp"

#include <windows.h>

#include <string>

namespace pictor_kiln::detail {

std::string os_error_text(int code) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = length > 0 ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // The system's messages end in ".\r\n"; one line without the stop is
  // wanted, like strerror()'s.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "system error";
  return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace pictor_kiln::detail
