// What another running process has used so far, read from the kernel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kiln::bench {

// The process's peak resident set so far (VmHWM in /proc/<pid>/status), in KiB.
std::optional<std::uint64_t> peak_rss_kib(pid_t pid);

// CPU time the process has used so far, user and system, all its threads
// together. Read through the process's CPU-time clock, which counts in
// nanoseconds: /proc/<pid>/stat counts in 10 ms ticks, too coarse for the
// few milliseconds an idle worker may spend.
std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid);

}  // namespace kiln::bench
