#include "pictor_kiln/usable_cpus.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

namespace pictor_kiln {

std::size_t usable_cpu_count() {
  const unsigned hardware = std::thread::hardware_concurrency();  // 0: not known
  std::size_t count = hardware > 0 ? hardware : SIZE_MAX;
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  // The mask covers one processor group; a process spread over several
  // gets no mask (0), and then the machine's count stands.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    count = std::min<std::size_t>(count, std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  return count == SIZE_MAX ? 1 : std::max<std::size_t>(count, 1);
}

}  // namespace pictor_kiln
