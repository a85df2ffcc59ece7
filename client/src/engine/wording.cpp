#include "engine/wording.hpp"

namespace pictor_kiln::detail {

std::string quoted_excerpt(std::string_view bytes) {
  constexpr std::size_t kShown = 48;
  std::string out = "\"";
  for (char c : bytes.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  out.push_back('"');
  if (bytes.size() > kShown) out.append("...");
  return out;
}

}  // namespace pictor_kiln::detail
