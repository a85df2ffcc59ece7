#include "pictor_kiln/usable_cpus.hpp"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

#include "cpu_limit.hpp"

namespace pictor_kiln {
namespace {

#ifdef __linux__
// The processors in this thread's affinity mask, which it got from the
// process (taskset, a container's cpuset). The set is sized at run time: a
// machine may have more processors than the fixed cpu_set_t holds, and the
// kernel refuses a set smaller than its own.
std::optional<std::size_t> affinity_cpu_count() {
  for (std::size_t size = CPU_SETSIZE; size <= (std::size_t{1} << 22); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const bool got = ::sched_getaffinity(0, bytes, set) == 0;
    const int error = errno;
    const int count = got ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got) return count > 0 ? std::optional(static_cast<std::size_t>(count)) : std::nullopt;
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}
#endif

}  // namespace

std::size_t usable_cpu_count() {
  const unsigned hardware = std::thread::hardware_concurrency();  // 0: not known
  std::size_t count = hardware > 0 ? hardware : SIZE_MAX;
#ifdef __linux__
  if (const auto allowed = affinity_cpu_count()) count = std::min(count, *allowed);
  if (const auto quota = detail::cgroup_cpu_limit("/proc/self/cgroup", "/sys/fs/cgroup")) {
    count = std::min(count, *quota);
  }
#endif
  return count == SIZE_MAX ? 1 : std::max<std::size_t>(count, 1);
}

}  // namespace pictor_kiln
