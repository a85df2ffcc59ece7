/*
 * Reads another process's usage from the kernel: its peak resident size by scanning
 * /proc/<pid>/status, and its CPU time through its CPU-time clock. Each returns no value when the
 * source cannot be read or parsed.
 */
#include "process_stats.hpp"

#include <time.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace kiln::bench {

std::optional<std::uint64_t> peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:	  123456 kB"
    constexpr std::string_view kKey = "VmHWM:";
    if (line.rfind(kKey, 0) != 0) continue;
    // Skips the tab and spaces after the key. A line with no digits, or a number too large for 64
    // bits, gives no value rather than zero.
    const std::size_t digits = line.find_first_of("0123456789", kKey.size());
    if (digits == std::string::npos) return std::nullopt;
    std::uint64_t kib = 0;
    const char* end = line.data() + line.size();
    if (std::from_chars(line.data() + digits, end, kib).ec != std::errc{}) return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid) {
  clockid_t clock;
  if (::clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return std::nullopt;
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace kiln::bench
