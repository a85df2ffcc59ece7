// kiln-send's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/result.hpp"

namespace kiln_send {

struct RequestArgument {
  std::string json;
  int position;  // its index in argv, as a shell counts $1, $2, ...
};

struct SendOptions {
  bool help = false;
  std::optional<std::string> worker;  // unset: pictor-kiln beside kiln-send
  std::chrono::milliseconds timeout{10'000};
  std::vector<RequestArgument> requests;  // empty: read them from standard input
};

// The error is a one-line message.
pictor_kiln::Result<SendOptions, std::string> parse_send_options(int argc, const char* const* argv);

extern const std::string_view kHelpText;

}  // namespace kiln_send
