#include "text/quoted.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/unicode_properties.hpp"
#include "text/utf8.hpp"

namespace kiln {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// What a byte met at the start of a character asks for. Most text is plain
// ASCII that is copied as it is: runs of it (printable non-ASCII characters
// included) are found eight bytes at a time where possible, one table lookup
// per byte otherwise, and written out in one piece.
enum class ByteAction : std::uint8_t {
  kCopy,       // printable ASCII
  kBackslash,  // a backslash and a second character
  kCodePoint,  // an ASCII control character: \u{hex}
  kMultiByte,  // the lead of a UTF-8 sequence, or an invalid byte
};

struct QuoteTable {
  std::array<ByteAction, 256> action{};
  std::array<char, 256> escaped{};  // the character after the backslash
};

constexpr QuoteTable make_quote_table(bool escape_single_quote) {
  QuoteTable table;
  for (std::size_t b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      table.action[b] = ByteAction::kMultiByte;
    } else if (b < 0x20 || b == 0x7F) {
      table.action[b] = ByteAction::kCodePoint;
    } else {
      table.action[b] = ByteAction::kCopy;
    }
  }
  const auto backslash = [&table](unsigned char b, char escaped) {
    table.action[b] = ByteAction::kBackslash;
    table.escaped[b] = escaped;
  };
  backslash('"', '"');
  backslash('\\', '\\');
  backslash('\t', 't');
  backslash('\r', 'r');
  backslash('\n', 'n');
  backslash('\0', '0');
  if (escape_single_quote) backslash('\'', '\'');
  return table;
}

constexpr QuoteTable kTextTable = make_quote_table(false);
constexpr QuoteTable kPathTable = make_quote_table(true);

}  // namespace

void append_code_point_escape(TextBuffer& out, char32_t c) {
  char text[12] = {'\\', 'u', '{'};
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = kHexDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  std::size_t length = 3;
  while (count > 0) text[length++] = digits[--count];
  text[length++] = '}';
  out.append(std::string_view(text, length));
}

namespace {

void append_byte_escape(TextBuffer& out, unsigned char b) {
  const char text[4] = {'\\', 'x', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
  out.append(std::string_view(text, sizeof text));
}

bool written_as_itself(char32_t c) {
  return unicode::is_printable(c) && !unicode::is_grapheme_extend(c);
}

// Word-at-a-time test for a run of printable ASCII: each helper is non-zero
// exactly when some byte of the word has the property (byte order does not
// matter for "some").
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

constexpr std::uint64_t some_byte_below(std::uint64_t word, unsigned char limit) {
  return (word - kOnes * limit) & ~word & kHighBits;  // valid for limit <= 0x80
}
constexpr std::uint64_t some_byte_is(std::uint64_t word, unsigned char value) {
  return some_byte_below(word ^ (kOnes * value), 1);
}

template <bool kEscapeSingleQuote>
bool all_copied_as_they_are(std::uint64_t word) {
  std::uint64_t special = (word & kHighBits) | some_byte_below(word, 0x20) |
                          some_byte_is(word, 0x7F) | some_byte_is(word, '"') |
                          some_byte_is(word, '\\');
  if constexpr (kEscapeSingleQuote) special |= some_byte_is(word, '\'');
  return special == 0;
}

template <bool kEscapeSingleQuote>
void append_quoted_with(TextBuffer& out, std::string_view bytes) {
  constexpr const QuoteTable& table = kEscapeSingleQuote ? kPathTable : kTextTable;
  out.push_back('"');
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t written = 0;  // bytes before this index are in `out`
  std::size_t i = 0;
  while (i < size) {
    for (std::uint64_t word; i + sizeof word <= size; i += sizeof word) {
      std::memcpy(&word, data + i, sizeof word);
      if (!all_copied_as_they_are<kEscapeSingleQuote>(word)) break;
    }
    while (i < size && table.action[static_cast<unsigned char>(data[i])] == ByteAction::kCopy) ++i;
    if (i == size) break;

    const auto b = static_cast<unsigned char>(data[i]);
    const ByteAction action = table.action[b];
    char32_t c = b;
    std::size_t length = 1;
    if (action == ByteAction::kMultiByte) {
      length = utf8::decode_one(bytes.substr(i), c);
      if (length != 0 && written_as_itself(c)) {
        i += length;  // stays part of the run being copied
        continue;
      }
    }

    out.append(std::string_view(data + written, i - written));
    if (action == ByteAction::kBackslash) {
      const char text[2] = {'\\', table.escaped[b]};
      out.append(std::string_view(text, sizeof text));
    } else if (length == 0) {
      append_byte_escape(out, b);  // not part of valid UTF-8
      length = 1;
    } else {
      append_code_point_escape(out, c);
    }
    i += length;
    written = i;
  }
  out.append(std::string_view(data + written, size - written));
  out.push_back('"');
}

}  // namespace

void append_quoted(TextBuffer& out, std::string_view text) {
  append_quoted_with<false>(out, text);
}

void append_quoted_path(TextBuffer& out, std::string_view path_bytes) {
  append_quoted_with<true>(out, path_bytes);
}

}  // namespace kiln
