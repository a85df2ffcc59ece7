// What the worker's standard output holds where its greeting or a reply is
// due, and the words for what is wrong with it. Worker and the pool's slots
// read a worker alike, so a broken worker is described alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pictor_kiln/messages.hpp"

namespace pictor_kiln::detail {

struct GreetingReading {
  enum class State {
    NeedMore,  // no whole line yet
    Greeted,   // the constructor line, `consumed` bytes with its line end
    Wrong,     // something else: `problem` says what
  };
  State state = State::NeedMore;
  std::size_t consumed = 0;
  std::string problem;
};

// Looks for the constructor line at the start of `output`.
GreetingReading read_greeting(std::string_view output);

struct ReplyReading {
  enum class State {
    NeedMore,     // not yet a whole packet
    Reply,        // `response`, from `consumed` bytes
    Ending,       // the destructor line begins here: the worker is ending, not replying
    TooLarge,     // the header announces more than a reply may have: `problem`
    Undecodable,  // a whole packet whose body is no Response: `problem`
  };
  State state = State::NeedMore;
  Response response;
  std::size_t consumed = 0;
  std::string problem;
};

// Looks for one reply packet at the start of `output`, and decodes it.
ReplyReading read_reply(std::string_view output, std::uint64_t max_reply_size);

}  // namespace pictor_kiln::detail
