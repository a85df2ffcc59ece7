/*
 * Decodes single UTF-8 characters and checks whole strings. decode_one returns a sequence's
 * length, or 0 unless the bytes start a complete, shortest-form, non-surrogate sequence up to
 * U+10FFFF. is_valid walks a string with decode_one and skips ASCII quickly.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kiln::utf8 {

std::size_t decode_one(std::string_view bytes, char32_t& code_point) {
  if (bytes.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // C0 and C1 leads are left out, since they could only encode code points below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Catches overlong forms the lead check lets through, e.g. E0 80 80 decodes to 0, below 0x800,
  // and F4 90 80 80 to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Mostly ASCII: skip it eight bytes at a time.
    for (std::uint64_t word; i + sizeof word <= bytes.size(); i += sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080) != 0) break;
    }
    if (i == bytes.size()) break;
    // The word loop stops at a word with some non-ASCII byte, which may lie past i, so earlier
    // ASCII bytes are stepped over one at a time.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t ignored;
    const std::size_t length = decode_one(bytes.substr(i), ignored);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace kiln::utf8
