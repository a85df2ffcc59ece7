// kiln-send's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/confinement.hpp"
#include "pictor_kiln/result.hpp"

namespace kiln::send {

struct SendOptions {
  bool help = false;
  bool version = false;
  std::optional<std::string> worker;  // unset: pictor-kiln beside kiln-send
  std::vector<std::string> command;   // --command split into words; empty: --worker's
  std::size_t workers = 0;            // 0: one per processor, at most one per request argument
  std::size_t pipeline_depth = 2;     // requests one worker holds at once
  int retries = 1;
  bool quiet = false;            // drop the workers' log lines
  bool fail_fast = false;        // the first failed request ends the run
  std::optional<bool> progress;  // unset: only when standard error is a terminal
  bool stats = false;            // the pool's statistics as JSON at the end
  std::chrono::milliseconds timeout{10'000};
  // Recycling (see PoolOptions): 0, max() and 0 mean never.
  std::uint64_t max_requests_per_worker = 0;
  std::chrono::milliseconds idle_timeout = std::chrono::milliseconds::max();
  std::uint64_t max_worker_memory = 0;  // bytes
  // --confine, --allow-read and the limits, for every worker.
  pictor_kiln::Confinement confinement;
  std::vector<std::string> requests;  // empty: read them from standard input
};

// Options that take a value take it as the next argument or after "=" in
// the same one (--workers 4, --workers=4; -j 4, -j4). The error is a
// one-line message that names the option.
pictor_kiln::Result<SendOptions, std::string> parse_send_options(int argc, const char* const* argv);

extern const std::string_view kHelpText;

}  // namespace kiln::send
