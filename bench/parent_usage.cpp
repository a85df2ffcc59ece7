/*
 * Takes a snapshot of this process's own usage: CPU time and context switches from getrusage, and
 * read/write call counts and resident sizes from /proc/self files; reset_peak_rss lets the next
 * VmHWM reading cover only what follows.
 */
#include "parent_usage.hpp"

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <string_view>

namespace kiln::bench {
namespace {

// The number after `key` on its line of a /proc file of "key value" lines.
std::uint64_t proc_value(const char* path, std::string_view key) {
  // Returns 0 when the file cannot be opened or no line starts with key.
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with(key)) continue;
    return std::stoull(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

ParentUsage parent_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  ParentUsage now;
  now.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  now.switches = static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
  now.read_write_calls =
      proc_value("/proc/self/io", "syscr:") + proc_value("/proc/self/io", "syscw:");
  now.rss_kib = proc_value("/proc/self/status", "VmRSS:");
  now.peak_rss_kib = proc_value("/proc/self/status", "VmHWM:");
  return now;
}

void reset_peak_rss() {
  // Writing "5" to clear_refs is the kernel's way of setting the VmHWM peak back to the current
  // resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace kiln::bench
