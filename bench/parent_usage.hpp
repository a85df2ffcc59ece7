// What this process (the parent side being measured) has used so far, apart
// from its children: its CPU time, its context switches, the read and write
// calls it has made and its resident size.
#pragma once

#include <cstdint>

namespace kiln::bench {

struct ParentUsage {
  double cpu_seconds = 0;              // user and system, every thread of this process
  std::uint64_t switches = 0;          // voluntary and involuntary context switches
  std::uint64_t read_write_calls = 0;  // syscr + syscw of /proc/self/io
  std::uint64_t rss_kib = 0;           // VmRSS
  std::uint64_t peak_rss_kib = 0;      // VmHWM, since the last reset_peak_rss()
};

ParentUsage parent_usage();

// Sets this process's peak resident size back to its current one
// (/proc/self/clear_refs), so that the next peak is a run's own.
void reset_peak_rss();

}  // namespace kiln::bench
