/*
 * Builds and reads the worker's bytes for tests: headers and packets come from the protocol's
 * encoders, reply runs repeat the fixed reply, and output is searched or split into lines.
 */
#include "support/packets.hpp"

namespace kiln::testing {

std::string header(std::uint64_t length) {
  const PacketHeader bytes = encode_packet_header(length);
  return std::string(bytes.begin(), bytes.end());
}

std::string packet(std::string_view body) { return packet_bytes(body); }

std::string replies(std::size_t count) {
  std::string out;
  out.reserve(count * kReplyPacket.size());
  for (std::size_t i = 0; i < count; ++i) out += kReplyPacket;
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line, and empty text gives none; "a\n\nb" gives "a", "", "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kiln::testing
