#include "progress.hpp"

#include <cstdio>

namespace kiln_send {

std::string Progress::line_if_due() {
  const auto now = Clock::now();
  if (now - last_shown_ < std::chrono::milliseconds(250)) return {};
  last_shown_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::size_t done = done_;
  char line[128];
  std::snprintf(line, sizeof line, "kiln-send: %zu done, %zu failed, %.0f/s", done,
                static_cast<std::size_t>(failed_), seconds > 0 ? double(done) / seconds : 0.0);
  return line;
}

}  // namespace kiln_send
