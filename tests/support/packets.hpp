// The worker's packets and output as tests build and read them, the same on
// every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/protocol/packet.hpp"

namespace kiln::testing {

inline const std::string kReplyPacket(kFixedReply);

// An 8-byte little-endian length.
std::string header(std::uint64_t length);
// That header followed by `body`.
std::string packet(std::string_view body);

// `count` replies, one after another.
std::string replies(std::size_t count);

// `text` cut at each line feed (a last line without one counts too).
std::vector<std::string> split_lines(const std::string& text);

bool contains(std::string_view text, std::string_view part);

// Log lines that do not depend on where the worker is.
inline const std::string kStarted = "[pictor-kiln] Started....";
inline const std::string kWaiting = "[pictor-kiln] Waiting for a request....";
inline const std::string kEndOfInput(kEndOfInputLine);
inline const std::string kHandlingEmpty =
    "[pictor-kiln] Handling request: Request { url: \"\", transformation: None }";

// A request with url "a" and a transformation holding one effect and
// rotation 90.0, and the line that logs it.
inline const std::string kRequestBody(
    "\x0A\x01"
    "a"
    "\x12\x07\x0A\x00\x1D\x00\x00\xB4\x42",
    12);
inline const std::string kRequestLine =
    "[pictor-kiln] Handling request: Request { url: \"a\", transformation: "
    "Some(Transformation { effects: [Effect], position: 0.0, rotation: 90.0, insets_top: 0.0, "
    "insets_left: 0.0, insets_right: 0.0, insets_bottom: 0.0, flip_mode: 0 }) }";

}  // namespace kiln::testing
