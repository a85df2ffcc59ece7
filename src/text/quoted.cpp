#include "text/quoted.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "pictor_kiln/protocol/utf8.hpp"
#include "text/unicode_properties.hpp"

namespace kiln {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// What a byte met at the start of a character asks for.
enum class ByteAction : std::uint8_t {
  kCopy,       // printable ASCII
  kEscape,     // an ASCII character written as a ready-made escape
  kMultiByte,  // the lead of a UTF-8 sequence, or an invalid byte
};

// An ASCII character's escape, padded so that it is always copied as eight
// bytes: a fixed-size copy is one store, and only `length` of them count.
struct AsciiEscape {
  std::array<char, 8> text{};
  std::uint8_t length = 0;
};

struct QuoteTable {
  std::array<ByteAction, 256> action{};
  std::array<AsciiEscape, 128> escape{};
};

constexpr QuoteTable make_quote_table(bool escape_single_quote) {
  QuoteTable table;
  for (std::size_t b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      table.action[b] = ByteAction::kMultiByte;
    } else if (b < 0x20 || b == 0x7F) {
      AsciiEscape& escape = table.escape[b];
      escape.text = {'\\', 'u', '{'};
      escape.length = 3;
      if (b >= 0x10) escape.text[escape.length++] = kHexDigits[b >> 4];
      escape.text[escape.length++] = kHexDigits[b & 0xF];
      escape.text[escape.length++] = '}';
      table.action[b] = ByteAction::kEscape;
    } else {
      table.action[b] = ByteAction::kCopy;
    }
  }
  const auto backslash = [&table](unsigned char b, char escaped) {
    table.action[b] = ByteAction::kEscape;
    table.escape[b].text = {'\\', escaped};
    table.escape[b].length = 2;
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

// Escapes and short runs are gathered here and handed to the TextBuffer a few
// KiB at a time: an append per escape costs more than the escape itself. Long
// runs go to the buffer directly rather than being copied twice. The buffer
// sees the same bytes in the same order either way, so where it drains does
// not change.
class StagedOutput {
 public:
  static constexpr std::size_t kMaxPiece = 16;  // what `space` guarantees

  explicit StagedOutput(TextBuffer& out) : out_(out) {}
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Room for kMaxPiece bytes; `commit` then says how many were written.
  char* space() {
    if (kSize - used_ < kMaxPiece) flush();
    return stage_ + used_;
  }
  void commit(std::size_t count) { used_ += count; }

  void append(const char* first, const char* last) {
    const auto count = static_cast<std::size_t>(last - first);
    if (count > kSize - used_ || count > kDirectFrom) {
      flush();
      if (count > kDirectFrom) {
        out_.append(std::string_view(first, count));
        return;
      }
    }
    if (count != 0) std::memcpy(stage_ + used_, first, count);
    used_ += count;
  }

  void flush() {
    if (used_ != 0) out_.append(std::string_view(stage_, used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 4096;
  static constexpr std::size_t kDirectFrom = 512;

  TextBuffer& out_;
  std::size_t used_ = 0;
  char stage_[kSize];
};

// Writes `c` as \u{hex} at `text`, which has room for kMaxCodePointEscape
// bytes, and returns its length.
constexpr std::size_t kMaxCodePointEscape = 3 + 8 + 1;
std::size_t format_code_point_escape(char* text, char32_t c) {
  const int digits =
      std::max(1, (static_cast<int>(std::bit_width(static_cast<std::uint32_t>(c))) + 3) / 4);
  std::memcpy(text, "\\u{", 3);
  for (int i = digits - 1; i >= 0; --i, c >>= 4) text[3 + i] = kHexDigits[c & 0xF];
  text[3 + digits] = '}';
  return static_cast<std::size_t>(4 + digits);
}

void write_code_point_escape(StagedOutput& out, char32_t c) {
  static_assert(kMaxCodePointEscape <= StagedOutput::kMaxPiece);
  out.commit(format_code_point_escape(out.space(), c));
}

void write_byte_escape(StagedOutput& out, unsigned char b) {
  const char text[4] = {'\\', 'x', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
  std::memcpy(out.space(), text, sizeof text);
  out.commit(sizeof text);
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

// The first byte at or after `p` that is not printable ASCII copied as it
// is, or `end`: eight bytes at a time where possible, one lookup otherwise.
template <bool kEscapeSingleQuote>
const char* skip_copied(const char* p, const char* const end, const QuoteTable& table) {
  for (std::uint64_t word; end - p >= static_cast<std::ptrdiff_t>(sizeof word); p += sizeof word) {
    std::memcpy(&word, p, sizeof word);
    if (!all_copied_as_they_are<kEscapeSingleQuote>(word)) break;
  }
  while (p != end && table.action[static_cast<unsigned char>(*p)] == ByteAction::kCopy) ++p;
  return p;
}

template <bool kEscapeSingleQuote>
void append_quoted_with(TextBuffer& out, std::string_view bytes) {
  constexpr const QuoteTable& table = kEscapeSingleQuote ? kPathTable : kTextTable;
  StagedOutput staged(out);
  *staged.space() = '"';
  staged.commit(1);

  const char* const end = bytes.data() + bytes.size();
  const char* run = bytes.data();  // the characters before `run` are written
  const char* p = run;
  while ((p = skip_copied<kEscapeSingleQuote>(p, end, table)) != end) {
    const auto b = static_cast<unsigned char>(*p);
    if (table.action[b] == ByteAction::kEscape) {
      staged.append(run, p);
      do {  // escapes tend to come in runs of their own
        const AsciiEscape& escape = table.escape[static_cast<unsigned char>(*p)];
        std::memcpy(staged.space(), escape.text.data(), escape.text.size());
        staged.commit(escape.length);
      } while (++p != end && table.action[static_cast<unsigned char>(*p)] == ByteAction::kEscape);
      run = p;
      continue;
    }

    char32_t c = 0;
    const std::size_t length =
        utf8::decode_one(std::string_view(p, static_cast<std::size_t>(end - p)), c);
    if (length != 0 && unicode::is_printable_non_extending(c)) {
      p += length;  // stays part of the run being copied
      continue;
    }
    staged.append(run, p);
    if (length == 0) {
      write_byte_escape(staged, b);  // not part of valid UTF-8
      ++p;
    } else {
      write_code_point_escape(staged, c);
      p += length;
    }
    run = p;
  }
  staged.append(run, end);
  *staged.space() = '"';
  staged.commit(1);
  staged.flush();
}

}  // namespace

void append_code_point_escape(TextBuffer& out, char32_t c) {
  char text[kMaxCodePointEscape];
  out.append(std::string_view(text, format_code_point_escape(text, c)));
}

void append_quoted(TextBuffer& out, std::string_view text) {
  append_quoted_with<false>(out, text);
}

void append_quoted_path(TextBuffer& out, std::string_view path_bytes) {
  append_quoted_with<true>(out, path_bytes);
}

}  // namespace kiln
