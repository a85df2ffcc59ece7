#include "platform/utf16_path.hpp"

#include "text/quoted.hpp"

namespace kiln {

namespace {

bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes the character that starts at units[0]: the number of units it takes
// (1 or 2), or 0 for a lone surrogate. Stores the code point, or the lone
// surrogate's value.
std::size_t decode_one(std::u16string_view units, char32_t& code_point) {
  const char16_t unit = units[0];
  if (is_high_surrogate(unit) && units.size() > 1 && is_low_surrogate(units[1])) {
    code_point = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{units[1]} - 0xDC00);
    return 2;
  }
  code_point = unit;
  return is_high_surrogate(unit) || is_low_surrogate(unit) ? 0 : 1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Quotes valid text with the path rules and appends it without its quotes.
void append_quoted_body(TextBuffer& out, std::string_view text) {
  TextBuffer quoted;
  append_quoted_path(quoted, text);
  const std::string_view body = quoted.view();
  out << body.substr(1, body.size() - 2);
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  while (!units.empty()) {
    char32_t code_point;
    const std::size_t length = decode_one(units, code_point);
    if (length == 0) return std::nullopt;
    append_utf8(text, code_point);
    units.remove_prefix(length);
  }
  return text;
}

void append_quoted_utf16_path(TextBuffer& out, std::u16string_view units) {
  // Valid stretches go through the common quoting as UTF-8; lone surrogates,
  // which UTF-8 cannot carry, are escaped here.
  out << '"';
  std::string stretch;
  while (!units.empty()) {
    char32_t code_point;
    const std::size_t length = decode_one(units, code_point);
    if (length == 0) {
      append_quoted_body(out, stretch);
      stretch.clear();
      append_code_point_escape(out, code_point);
      units.remove_prefix(1);
    } else {
      append_utf8(stretch, code_point);
      units.remove_prefix(length);
    }
  }
  append_quoted_body(out, stretch);
  out << '"';
}

}  // namespace kiln
