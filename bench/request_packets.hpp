// The bytes a parent exchanges with a worker: request packets as it sends
// them and the fixed lines and reply it expects back.
//
// A packet is an 8-byte little-endian body length followed by the body; a
// request body is an encoded Request (url = 1, transformation = 2).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiln::bench {

inline constexpr std::string_view kConstructorLine = "ThumbnailRenderer constructor called\n";
inline constexpr std::string_view kDestructorLine = "ThumbnailRenderer destructor called\n";
// The reply to every request: header (length 4) and body 0A 02 0A 00.
inline constexpr std::string_view kReplyPacket{"\x04\0\0\0\0\0\0\0\x0A\x02\x0A\x00", 12};

// A request as a parent typically sends it: an 80-character url and a
// transformation with three effects and every scalar set.
std::string typical_request_packet();

// A request whose url is `url_bytes` long and that has no transformation.
std::string long_url_request_packet(std::size_t url_bytes);

}  // namespace kiln::bench
