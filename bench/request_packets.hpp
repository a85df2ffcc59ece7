// The bytes a parent exchanges with a worker: request packets as it sends
// them and the fixed lines and reply it expects back.
//
// A packet is an 8-byte little-endian body length followed by the body; a
// request body is an encoded Request (url = 1, transformation = 2).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pictor_kiln/protocol/packet.hpp"

namespace kiln::bench {

inline const std::string kConstructorLine = std::string(kiln::kConstructorLine) + "\n";
inline const std::string kDestructorLine = std::string(kiln::kDestructorLine) + "\n";
inline constexpr std::string_view kReplyPacket = kFixedReply;

// A request as a parent typically sends it: an 80-character url and a
// transformation with three effects and every scalar set.
std::string typical_request_packet();

// A request whose url is `url_bytes` long and that has no transformation.
std::string long_url_request_packet(std::size_t url_bytes);

}  // namespace kiln::bench
