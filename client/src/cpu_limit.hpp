// A cgroup v2 CPU quota, as processors. Pure text and file reading, so that
// it is tested on every platform with made-up files; only Linux asks it about
// the real ones (see usable_cpus.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pictor_kiln::detail {

// The processors a cpu.max file's contents allow: its quota over its period,
// rounded up and at least 1. Nothing for "max <period>" (no quota) and for
// text that is not "<quota> <period>".
std::optional<std::size_t> cpus_of_cpu_max(std::string_view cpu_max);

// The cgroup v2 path in the contents of /proc/self/cgroup, the "0::<path>"
// line. Nothing when there is none (no cgroup v2) or when the path is outside
// what this process can see (it climbs with "..").
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The lowest quota along the path from this process's cgroup up to the top
// of the hierarchy: each cgroup's cpu.max under `cgroup_root`, which is
// /sys/fs/cgroup with `proc_self_cgroup` /proc/self/cgroup. Nothing when no
// cgroup on the way has a quota, or the files are not there.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& proc_self_cgroup,
                                            const std::string& cgroup_root);

}  // namespace pictor_kiln::detail
