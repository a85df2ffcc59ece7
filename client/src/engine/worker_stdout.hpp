// Reading the worker's standard output.
//
// The stream holds, in order: the unframed line "ThumbnailRenderer constructor
// called", one packet per request (an 8-byte little-endian body length, then
// the body, an encoded Response), and, when the worker ends, the unframed line
// "ThumbnailRenderer destructor called". Both lines end in "\n" ("\r\n" on
// Windows). The scanners below look at what has been read so far and say
// whether it holds a complete item yet; they never consume anything
// themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pictor_kiln/protocol/packet.hpp"

namespace pictor_kiln::detail {

// A wrapper line is short; anything longer without a line feed is not one.
inline constexpr std::size_t kMaxWrapperLine = 256;

struct LineScan {
  enum class State { NeedMore, Line, TooLong };
  State state = State::NeedMore;
  std::string_view line;  // without "\n" or "\r\n"
  std::size_t consumed = 0;
};

// Looks for one line of at most `max_length` bytes at the start of `buffered`.
LineScan scan_line(std::string_view buffered, std::size_t max_length = kMaxWrapperLine);

struct ReplyScan {
  enum class State {
    NeedMore,  // not yet a whole packet
    Packet,    // `body` is a whole reply body, `consumed` bytes in all
    Ending,    // the destructor line begins here: the worker is ending, not replying
    TooLarge,  // the header announces `announced` bytes, above the caller's bound
  };
  State state = State::NeedMore;
  std::string_view body;
  std::size_t consumed = 0;
  std::uint64_t announced = 0;
};

// Looks for one reply packet at the start of `buffered`.
ReplyScan scan_reply(std::string_view buffered, std::uint64_t max_body);

}  // namespace pictor_kiln::detail
