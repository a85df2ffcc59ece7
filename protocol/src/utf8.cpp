/*
 * Checks that a byte string is well-formed UTF-8, skipping ASCII runs eight bytes at a time and
 * handing every other sequence to decode_one.
 */
#include "pictor_kiln/protocol/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kiln::utf8 {

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Mostly ASCII: skip it eight bytes at a time.
    for (std::uint64_t word; i + sizeof word <= bytes.size(); i += sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set top bit stops the fast path at that word's start; its bytes are then checked one at
      // a time.
      if ((word & 0x8080808080808080) != 0) break;
    }
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t ignored;
    const std::size_t length = decode_one(bytes.substr(i), ignored);
    // A length of 0 means an invalid sequence.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace kiln::utf8
