#include "text/quoted.hpp"

#include "text/unicode_properties.hpp"
#include "text/utf8.hpp"

namespace kiln {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_code_point_escape(TextBuffer& out, char32_t c) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHexDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out << "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out << '}';
}

void append_char(TextBuffer& out, char32_t c, std::string_view encoded, bool escape_single_quote) {
  switch (c) {
    case '"': out << "\\\""; return;
    case '\\': out << "\\\\"; return;
    case '\t': out << "\\t"; return;
    case '\r': out << "\\r"; return;
    case '\n': out << "\\n"; return;
    case '\0': out << "\\0"; return;
    case '\'':
      out << (escape_single_quote ? "\\'" : "'");
      return;
    default: break;
  }
  if (unicode::is_grapheme_extend(c) || !unicode::is_printable(c)) {
    append_code_point_escape(out, c);
  } else {
    out << encoded;
  }
}

void append_quoted_impl(TextBuffer& out, std::string_view bytes, bool path) {
  out << '"';
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const std::size_t length = utf8::decode_one(bytes.substr(i), c);
    if (length == 0) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      out << "\\x" << kHexDigits[b >> 4] << kHexDigits[b & 0xF];
      ++i;
      continue;
    }
    append_char(out, c, bytes.substr(i, length), path);
    i += length;
  }
  out << '"';
}

}  // namespace

void append_quoted(TextBuffer& out, std::string_view text) { append_quoted_impl(out, text, false); }

void append_quoted_path(TextBuffer& out, std::string_view path_bytes) {
  append_quoted_impl(out, path_bytes, true);
}

}  // namespace kiln
