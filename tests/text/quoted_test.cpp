#include "text/quoted.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "encode_utf8.hpp"
#include "text/unicode_properties.hpp"

namespace kiln {
namespace {

std::string quote_text(std::string_view text) {
  TextBuffer out;
  append_quoted(out, text);
  return out.take();
}

std::string quote_path(std::string_view path) {
  TextBuffer out;
  append_quoted_path(out, path);
  return out.take();
}

struct Case {
  std::string_view input;
  std::string_view expected;  // without the surrounding double quotes
};

// Applies to both variants.
constexpr Case kCommonCases[] = {
    {"", ""},
    {"plain text / 0-9", "plain text / 0-9"},
    {"say \"hi\"", R"(say \"hi\")"},
    {R"(C:\dir\)", R"(C:\\dir\\)"},
    {"a\tb\rc\nd", R"(a\tb\rc\nd)"},
    {std::string_view("\0x\0", 3), R"(\0x\0)"},
    {"\"", R"(\")"},  // an escape as the whole text
    {"\x07", R"(\u{7})"},
    {"\x1B[0m", R"(\u{1b}[0m)"},
    {"\x7F", R"(\u{7f})"},
    {"\xC2\x85", R"(\u{85})"},         // NEL, a C1 control
    {"\xC2\xA0", R"(\u{a0})"},         // no-break space
    {"\xC2\xAD", R"(\u{ad})"},         // soft hyphen, a format character
    {"caf\xC3\xA9!", "caf\xC3\xA9!"},  // printable non-ASCII as itself
    {"e\xCC\x81", R"(e\u{301})"},      // combining acute accent
    {"\xE0\xA4\x83", "\xE0\xA4\x83"},  // a spacing mark does not extend
    {"\xE2\x80\x8B", R"(\u{200b})"},   // zero width space
    {"\xE2\x80\x8D", R"(\u{200d})"},   // zero width joiner
    {"\xE2\x80\xA8", R"(\u{2028})"},   // line separator
    {"\xE2\x80\xA9", R"(\u{2029})"},   // paragraph separator
    {"\xE3\x80\x80", R"(\u{3000})"},   // ideographic space
    {"\xEE\x80\x80", R"(\u{e000})"},   // private use
    {"\xEF\xBB\xBF", R"(\u{feff})"},   // byte order mark
    {"\xEF\xB8\x8F", R"(\u{fe0f})"},   // variation selector
    {"\xEF\xBF\xBF", R"(\u{ffff})"},   // noncharacter
    {"\xCD\xB8", R"(\u{378})"},        // unassigned
    {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
    {"\xF3\xA0\x84\x80", R"(\u{e0100})"},   // variation selector 17
    {"\xF4\x80\x80\x80", R"(\u{100000})"},  // plane 16 private use
    {"\xF4\x8F\xBF\xBF", R"(\u{10ffff})"},
    {"\xC3\xA9\"\xC3\xA9\x07\xC3\xA9", "\xC3\xA9\\\"\xC3\xA9\\u{7}\xC3\xA9"},
};

TEST(QuotedTest, EscapesWhatTheTextFormAsksFor) {
  for (const auto& c : kCommonCases) {
    const std::string expected = "\"" + std::string(c.expected) + "\"";
    EXPECT_EQ(quote_text(c.input), expected) << "input: " << c.input;
    EXPECT_EQ(quote_path(c.input), expected) << "input: " << c.input;
  }
}

TEST(QuotedTest, SingleQuoteIsEscapedOnlyInPaths) {
  EXPECT_EQ(quote_text("it's"), R"("it's")");
  EXPECT_EQ(quote_path("/tmp/it's"), R"("/tmp/it\'s")");
}

constexpr Case kInvalidPathCases[] = {
    {"\xC3\x28", R"(\xc3()"},
    {"\xFF", R"(\xff)"},
    {"a\x80z", R"(a\x80z)"},                      // stray continuation byte
    {"\xC0\x80", R"(\xc0\x80)"},                  // overlong NUL
    {"\xED\xA0\x80", R"(\xed\xa0\x80)"},          // encoded surrogate U+D800
    {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // above U+10FFFF
    {"/x\xE2\x82", R"(/x\xe2\x82)"},              // cut at the end
    {"\xE2\x82\xC3\xA9", "\\xe2\\x82\xC3\xA9"},   // cut, then a valid character
};

TEST(QuotedTest, PathBytesOutsideValidUtf8AreWrittenInHex) {
  for (const auto& c : kInvalidPathCases) {
    EXPECT_EQ(quote_path(c.input), "\"" + std::string(c.expected) + "\"") << c.expected;
  }
}

TEST(QuotedTest, WindowsPathHasEveryBackslashDoubled) {
  EXPECT_EQ(quote_path(R"(\\?\C:\Tools\GLSL)"), R"("\\\\?\\C:\\Tools\\GLSL")");
}

// What a character becomes by the definition of the quoted form, written out
// plainly; the implementation's tables and run copying must agree with it.
void append_expected_form(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += R"(\")";
      return;
    case '\\':
      out += R"(\\)";
      return;
    case '\t':
      out += R"(\t)";
      return;
    case '\r':
      out += R"(\r)";
      return;
    case '\n':
      out += R"(\n)";
      return;
    case '\0':
      out += R"(\0)";
      return;
    default:
      break;
  }
  if (unicode::is_printable(c) && !unicode::is_grapheme_extend(c)) {
    testing::append_utf8(out, c);
  } else {
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
    out += escape;
  }
}

TEST(QuotedTest, EveryCharacterFollowsItsProperties) {
  // Blocks of characters, each between runs of letters, are quoted at once to
  // keep this fast; a block that differs is searched for its first culprit.
  constexpr char32_t kBlock = 0x1000;
  const auto is_scalar = [](char32_t c) { return c < 0xD800 || c > 0xDFFF; };
  std::string text;
  std::string expected;
  for (char32_t block = 0; block <= 0x10FFFF; block += kBlock) {
    text.clear();
    expected = "\"";
    for (char32_t c = block; c < block + kBlock; ++c) {
      if (!is_scalar(c)) continue;
      text += "abcdefgh";
      testing::append_utf8(text, c);
      expected += "abcdefgh";
      append_expected_form(expected, c);
    }
    expected += '"';
    if (quote_text(text) == expected) continue;
    for (char32_t c = block; c < block + kBlock; ++c) {
      if (!is_scalar(c)) continue;
      std::string one = "\"abcdefgh";
      append_expected_form(one, c);
      one += "ijklmnop\"";
      ASSERT_EQ(quote_text("abcdefgh" + testing::encode_utf8(c) + "ijklmnop"), one)
          << std::hex << static_cast<unsigned>(c);
    }
    FAIL() << "block " << std::hex << static_cast<unsigned>(block) << " differs";
  }
}

// Runs of plain ASCII are scanned a word at a time: every ASCII byte must be
// seen at every offset within a word, in both variants.
TEST(QuotedTest, EveryAsciiByteIsSeenAtEveryOffset) {
  for (int byte = 0; byte < 0x80; ++byte) {
    const char b = static_cast<char>(byte);
    std::string text_form(1, b);
    std::string path_form(1, b);
    if (b == '"' || b == '\\' || b == '\'') path_form = std::string("\\") + b;
    if (b == '"' || b == '\\') text_form = path_form;
    const char* named = nullptr;
    switch (b) {
      case '\t':
        named = R"(\t)";
        break;
      case '\r':
        named = R"(\r)";
        break;
      case '\n':
        named = R"(\n)";
        break;
      case '\0':
        named = R"(\0)";
        break;
      default:
        break;
    }
    if (named != nullptr) {
      text_form = path_form = named;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(byte));
      text_form = path_form = escape;
    }
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::string text(24, 'x');
      text[offset] = b;
      const std::string before(offset, 'x');
      const std::string after(23 - offset, 'x');
      ASSERT_EQ(quote_text(text), "\"" + before + text_form + after + "\"")
          << "byte " << byte << " at " << offset;
      ASSERT_EQ(quote_path(text), "\"" + before + path_form + after + "\"")
          << "byte " << byte << " at " << offset;
    }
  }
}

// A long text goes through a log line's buffer in bounded pieces that add up
// to the same text.
TEST(QuotedTest, LongTextThroughADrainingBufferArrivesWholeInBoundedPieces) {
  struct Sink {
    std::string text;
    std::size_t largest_piece = 0;
  } sink;
  constexpr std::size_t kThreshold = 1000;
  TextBuffer out(
      [](void* context, std::string_view piece) {
        auto* s = static_cast<Sink*>(context);
        s->text.append(piece);
        if (piece.size() > s->largest_piece) s->largest_piece = piece.size();
      },
      &sink, kThreshold);

  std::string text;
  for (int i = 0; i < 2000; ++i) text += "abcdefghij\"\xC3\xA9\n\x07";
  append_quoted(out, text);
  out.drain();

  EXPECT_EQ(sink.text, quote_text(text));
  EXPECT_LE(sink.largest_piece, kThreshold);
}

}  // namespace
}  // namespace kiln
