// The quoted text form against a deliberately plain writer that takes one
// character at a time, over random mixes of plain runs, escapes, valid and
// invalid UTF-8, written through buffers that drain at many different points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "encode_utf8.hpp"
#include "pictor_kiln/protocol/utf8.hpp"
#include "text/quoted.hpp"
#include "text/unicode_properties.hpp"

namespace kiln {
namespace {

void append_hex_escape(std::string& out, char kind, unsigned value) {
  char text[16];
  if (kind == 'x') {
    std::snprintf(text, sizeof text, "\\x%02x", value);
  } else {
    std::snprintf(text, sizeof text, "\\u{%x}", value);
  }
  out += text;
}

std::string reference_quoted(std::string_view bytes, bool is_path) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t length = utf8::decode_one(bytes.substr(i), c);
    if (length == 0) {
      append_hex_escape(out, 'x', static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    if (c == '"' || c == '\\' || (is_path && c == '\'')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (unicode::is_printable(c) && !unicode::is_grapheme_extend(c)) {
      out += bytes.substr(i, length);
    } else {
      append_hex_escape(out, 'u', static_cast<unsigned>(c));
    }
    i += length;
  }
  out += '"';
  return out;
}

// Builds texts from pieces chosen to meet every path of the writer: plain runs
// short and long (past a word, past what it stages), runs of escapes, each
// kind of non-ASCII character, and broken UTF-8.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : random_(seed) {}

  std::string make(std::size_t pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces; ++i) add_piece(text);
    return text;
  }

  std::size_t pick(std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random_);
  }

 private:
  void add_piece(std::string& text) {
    static constexpr char32_t kCharacters[] = {0xE9,   0x301,   0xA0,    0xAD,    0x378,
                                               0x4E2D, 0x200B,  0x2028,  0xFEFF,  0xFFFF,
                                               0xE000, 0x1F600, 0xE0100, 0x10FFFF};
    switch (pick(8)) {
      case 0:  // plain printable ASCII
      case 1: {
        const std::size_t length = pick(4) == 0 ? pick(1500) : pick(20);
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(0x20 + pick(0x5F));
        break;
      }
      case 2:  // any ASCII byte, escapes and quotes included
        text += static_cast<char>(pick(0x80));
        break;
      case 3:  // a run of control bytes
        text.append(1 + pick(300), static_cast<char>(pick(0x20)));
        break;
      case 4:
        testing::append_utf8(text, kCharacters[pick(std::size(kCharacters))]);
        break;
      case 5: {  // any scalar value
        char32_t c = static_cast<char32_t>(pick(0x110000 - 0x800));
        if (c >= 0xD800) c += 0x800;
        testing::append_utf8(text, c);
        break;
      }
      case 6: {  // a valid sequence cut short
        const std::string whole = testing::encode_utf8(kCharacters[pick(std::size(kCharacters))]);
        text += whole.substr(0, pick(whole.size()));
        break;
      }
      default:  // a byte that never starts a valid sequence, or a surrogate
        if (pick(2) == 0) {
          text += static_cast<char>(0x80 + pick(0x80));
        } else {
          testing::append_utf8(text, static_cast<char32_t>(0xD800 + pick(0x800)));
        }
        break;
    }
  }

  std::mt19937_64 random_;
};

struct Drained {
  std::string text;
  std::size_t largest_piece = 0;
};

void collect(void* context, std::string_view piece) {
  auto* drained = static_cast<Drained*>(context);
  drained->text.append(piece);
  drained->largest_piece = std::max(drained->largest_piece, piece.size());
}

// Where the first difference is, with some text around it.
std::string first_difference(const std::string& actual, const std::string& expected) {
  const auto at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
      actual.begin());
  const std::size_t from = at > 40 ? at - 40 : 0;
  return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(at) + ":\n  actual   " +
         actual.substr(from, 80) + "\n  expected " + expected.substr(from, 80);
}

TEST(QuotedDifferentialTest, MatchesTheCharacterAtATimeWriter) {
  TextMaker maker(20260512);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = maker.make(1 + maker.pick(round % 10 == 0 ? 400 : 30));
    for (const bool is_path : {false, true}) {
      TextBuffer out;
      (is_path ? append_quoted_path : append_quoted)(out, text);
      const std::string expected = reference_quoted(text, is_path);
      ASSERT_EQ(out.view(), expected) << "round " << round << (is_path ? " (path) " : " ")
                                      << first_difference(std::string(out.view()), expected);
    }
  }
}

// The log line drains its buffer whenever it fills: with text already in the
// buffer and thresholds small and large, drains fall at every kind of place
// within escapes and runs, and the pieces must still add up to the whole.
TEST(QuotedDifferentialTest, DrainedPiecesAddUpToTheWhole) {
  constexpr std::size_t kThresholds[] = {1, 2, 7, 64, 511, 4095, 4096, 4097, 10000, 64 * 1024};
  TextMaker maker(77);
  for (int round = 0; round < 600; ++round) {
    const std::string text = maker.make(1 + maker.pick(300));
    const std::string prefix(maker.pick(5000), 'p');
    const std::size_t threshold = kThresholds[round % std::size(kThresholds)];
    Drained drained;
    TextBuffer out(collect, &drained, threshold);
    out.append(prefix);
    append_quoted(out, text);
    out.drain();

    const std::string expected = prefix + reference_quoted(text, false);
    ASSERT_EQ(drained.text, expected) << "round " << round << ", threshold " << threshold << ", "
                                      << first_difference(drained.text, expected);
    ASSERT_LE(drained.largest_piece, threshold) << "round " << round;
  }
}

}  // namespace
}  // namespace kiln
