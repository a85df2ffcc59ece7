/*
 * Turns the scanners' view of the worker's standard output into readings that callers act on.
 * read_greeting checks for the constructor line, and read_reply frames one packet and decodes its
 * body. Each failure carries a one-line reason ending in a quoted excerpt of the offending bytes.
 * Neither function consumes input: the caller drops `consumed` bytes after a Greeted or Reply
 * reading.
 */
#include "engine/reply_reading.hpp"

#include <utility>

#include "engine/wording.hpp"
#include "engine/worker_stdout.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"

namespace pictor_kiln::detail {

GreetingReading read_greeting(std::string_view output) {
  const LineScan first = scan_line(output);
  switch (first.state) {
    case LineScan::State::NeedMore:
      return {};
    case LineScan::State::Line:
      // Any other text falls through to Wrong with consumed 0, and so does a line over the wrapper
      // limit (TooLong).
      if (first.line == kiln::kConstructorLine) {
        return {GreetingReading::State::Greeted, first.consumed, {}};
      }
      break;
    case LineScan::State::TooLong:
      break;
  }
  return {GreetingReading::State::Wrong, 0,
          "the worker's standard output does not begin with \"" +
              std::string(kiln::kConstructorLine) + "\": " + quoted_excerpt(output)};
}

ReplyReading read_reply(std::string_view output, std::uint64_t max_reply_size) {
  const ReplyScan scan = scan_reply(output, max_reply_size);
  ReplyReading reading;
  switch (scan.state) {
    case ReplyScan::State::NeedMore:
      return reading;
    case ReplyScan::State::Ending:
      reading.state = ReplyReading::State::Ending;
      return reading;
    case ReplyScan::State::TooLarge:
      reading.state = ReplyReading::State::TooLarge;
      reading.problem = "the reply header announces " + std::to_string(scan.announced) +
                        " bytes, more than the " + std::to_string(max_reply_size) +
                        " a reply may have: " + quoted_excerpt(output);
      return reading;
    case ReplyScan::State::Packet:
      break;
  }
  // Decoded where the caller takes it from: a Response is not small.
  if (auto decoded = kiln::decode_response_into(scan.body, reading.response); !decoded) {
    reading.state = ReplyReading::State::Undecodable;
    // Cleared because the decode may have filled part of the Response before it failed.
    reading.response = {};
    reading.problem = "the reply body does not decode as a Response (" + decoded.error() +
                      "): " + quoted_excerpt(scan.body);
    return reading;
  }
  reading.state = ReplyReading::State::Reply;
  // Only a decoded reply reports consumed bytes; every other state leaves it at 0.
  reading.consumed = scan.consumed;
  return reading;
}

}  // namespace pictor_kiln::detail
