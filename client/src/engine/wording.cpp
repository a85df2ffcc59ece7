/*
 * Builds the fragments that error messages use to show a worker's raw bytes and a signal death
 * under a memory limit.
 */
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
      // Each byte becomes two lowercase hex digits, so 0x0A shows as \x0a.
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  out.push_back('"');
  // The ellipsis follows the closing quote, so 50 bytes show as 48 quoted bytes and then "...".
  if (bytes.size() > kShown) out.append("...");
  return out;
}

std::string memory_limit_note(const std::optional<ExitStatus>& status, std::uint64_t memory_limit) {
  if (memory_limit == 0 || !status || status->how != ExitStatus::How::KilledBySignal) return {};
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // An exact MiB count reads as MiB: 268435456 gives "256 MiB", while 268435457 gives "268435457
  // bytes".
  const std::string size = memory_limit % kMiB == 0 ? std::to_string(memory_limit / kMiB) + " MiB"
                                                    : std::to_string(memory_limit) + " bytes";
  return " with a memory limit of " + size + " in force";
}

}  // namespace pictor_kiln::detail
