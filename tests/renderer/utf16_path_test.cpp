// UTF-16 paths with and without lone surrogates: conversion to UTF-8 and the
// quoted form the log shows.
#include "platform/utf16_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kiln::append_quoted_utf16_path;
using kiln::utf16_to_utf8;

std::string quoted_form(std::u16string_view units) {
  kiln::TextBuffer out;
  append_quoted_utf16_path(out, units);
  return out.take();
}

TEST(Utf16Path, ValidUnitsBecomeUtf8) {
  EXPECT_EQ(utf16_to_utf8(u""), "");
  EXPECT_EQ(utf16_to_utf8(u"C:\\Tools\\GLSL"), "C:\\Tools\\GLSL");
  EXPECT_EQ(utf16_to_utf8(u"\u00e9\u0800\uffff"), "\xc3\xa9\xe0\xa0\x80\xef\xbf\xbf");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600\U0010FFFF"), "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
}

TEST(Utf16Path, LoneSurrogatesAreNotText) {
  const std::u16string cases[] = {
      {u'a', char16_t(0xD800)},                                // high at the end
      {char16_t(0xDC00), u'a'},                                // low alone
      {char16_t(0xD800), u'a', char16_t(0xDC00)},              // pair split by a character
      {char16_t(0xDC00), char16_t(0xD800)},                    // pair in the wrong order
      {char16_t(0xDBFF), char16_t(0xDBFF), char16_t(0xDFFF)},  // one extra high
  };
  for (const auto& units : cases)
    EXPECT_EQ(utf16_to_utf8(units), std::nullopt) << quoted_form(units);
}

TEST(Utf16Path, QuotedFormEscapesLoneSurrogatesByValue) {
  EXPECT_EQ(quoted_form(u"\\\\?\\C:\\Tools\\GLSL"), R"("\\\\?\\C:\\Tools\\GLSL")");
  EXPECT_EQ(quoted_form(u"C:\\it's\t\"x\"\U0001F600"), "\"C:\\\\it\\'s\\t\\\"x\\\"\U0001F600\"");
  EXPECT_EQ(quoted_form(std::u16string{u'a', char16_t(0xD800), u'b'}), R"("a\u{d800}b")");
  EXPECT_EQ(quoted_form(std::u16string{char16_t(0xDFFF), char16_t(0xD800), u'\''}),
            R"("\u{dfff}\u{d800}\'")");
  // A valid pair next to a lone unit stays one character.
  EXPECT_EQ(quoted_form(std::u16string{char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDE00)}),
            "\"\U0001F600\\u{de00}\"");
}

}  // namespace
