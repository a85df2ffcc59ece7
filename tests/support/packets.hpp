// The worker's packets and output as tests build and read them, the same on
// every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::testing {

// The reply to every request: header (length 4) and body 0A 02 0A 00.
inline const std::string kReplyPacket("\x04\0\0\0\0\0\0\0\x0A\x02\x0A\x00", 12);

// An 8-byte little-endian length.
std::string header(std::uint64_t length);
// That header followed by `body`.
std::string packet(std::string_view body);

// `text` cut at each line feed (a last line without one counts too).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace kiln::testing
