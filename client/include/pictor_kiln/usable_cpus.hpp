// How many processors this process may use, which is how many workers a pool
// runs when it is not told (PoolOptions::workers = 0, kiln-send without
// --workers, Python's Pool(workers=None)).
#pragma once

#include <cstddef>

#include "pictor_kiln/export.hpp"

namespace pictor_kiln {

// The processors this process may run on, at least 1 and never more than the
// machine has (std::thread::hardware_concurrency()). On Linux that is its
// affinity mask (sched_getaffinity: taskset, a container's cpuset), lowered
// to a cgroup v2 CPU quota where one is set on its cgroup or a parent of it
// (cpu.max "200000 100000" is 2 processors, "150000 100000" rounds up to 2,
// "max" is no quota). On Windows it is the process's affinity mask. Asked
// afresh on each call, as the affinity can change while the process runs.
PICTOR_KILN_API std::size_t usable_cpu_count();

}  // namespace pictor_kiln
