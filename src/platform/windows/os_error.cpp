#include "platform/os_error.hpp"

#include <windows.h>

#include <string_view>

namespace kiln {

namespace {

class LocalMemory {
 public:
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() { ::LocalFree(text); }

  wchar_t* text = nullptr;
};

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

bool is_trailing_space(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

}  // namespace

std::int32_t last_os_error_code() {
  return static_cast<std::int32_t>(::GetLastError());
}

ErrorKind os_error_kind(std::int32_t code) {
  return windows_error_kind(code);
}

std::string os_error_message(std::int32_t code) {
  // The system allocates the text, so no message is ever cut short. Inserts
  // are left as they are: there are no arguments to put in.
  LocalMemory buffer;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
  if (length == 0 || buffer.text == nullptr) {
    return "unknown error " + std::to_string(code);
  }
  std::wstring_view text(buffer.text, length);
  // System messages end in a line break, some in a space before it.
  while (!text.empty() && is_trailing_space(text.back())) text.remove_suffix(1);
  return to_utf8(text);
}

}  // namespace kiln
