/*
 * On POSIX a native path is already bytes, so conversion only checks that they are UTF-8.
 */
#include "platform/native_path.hpp"

#include "pictor_kiln/protocol/utf8.hpp"
#include "text/quoted.hpp"

namespace kiln {

std::optional<std::string> native_path_to_utf8(const NativePath& path) {
  // Invalid UTF-8 gives nothing rather than altered text.
  if (!utf8::is_valid(path)) return std::nullopt;
  return path;
}

void append_quoted_native_path(TextBuffer& out, const NativePath& path) {
  append_quoted_path(out, path);
}

}  // namespace kiln
