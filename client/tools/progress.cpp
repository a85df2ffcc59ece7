/*
 * Formats the terminal progress line from the Progress counters: line_if_due returns empty until
 * kProgressRedraw has passed since the last line, then gives counts, rate and elapsed time, with
 * clock_time for the clock.
 */
#include "progress.hpp"

#include <cstdio>

namespace kiln::send {
namespace {

// Minutes and seconds, with hours in front once there are any: "0:03",
// "12:45", "1:02:03".
std::string clock_time(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  char text[32];
  if (whole >= 3600) {
    // For 3723 seconds: 3723/3600 gives 1 hour, 3723/60%60 gives 2, 3723%60 gives 3, so "1:02:03".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string Progress::line_if_due() {
  const auto now = Clock::now();
  if (now - last_shown_ < kProgressRedraw) return {};
  last_shown_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // done_ is read once so the count and the rate agree while the main thread keeps counting.
  const std::size_t done = done_;
  const std::string of = total_ ? "/" + std::to_string(*total_) : "";
  char line[160];
  std::snprintf(line, sizeof line, "kiln-send: %zu%s done, %zu failed, %.0f/s, %s", done,
                of.c_str(), static_cast<std::size_t>(failed_),
                seconds > 0 ? double(done) / seconds : 0.0, clock_time(seconds).c_str());
  return line;
}

}  // namespace kiln::send
