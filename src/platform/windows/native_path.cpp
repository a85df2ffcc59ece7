#include "platform/native_path.hpp"

#include "platform/utf16_path.hpp"

namespace kiln {

namespace {

// wchar_t is a 16-bit UTF-16 code unit on Windows.
std::u16string code_units(const NativePath& path) {
  return std::u16string(path.begin(), path.end());
}

}  // namespace

std::optional<std::string> native_path_to_utf8(const NativePath& path) {
  return utf16_to_utf8(code_units(path));
}

void append_quoted_native_path(TextBuffer& out, const NativePath& path) {
  append_quoted_utf16_path(out, code_units(path));
}

}  // namespace kiln
