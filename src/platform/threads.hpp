// Thread facilities of the platform.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiln {

// Names the calling thread for debuggers and process listings (never used for
// the main thread: on Linux that would rename the process).
void name_current_os_thread(std::string_view name);

// Gives the main thread the system's description "main" where the system
// keeps thread descriptions apart from the process's name (Windows); does
// nothing elsewhere.
void name_main_os_thread();

// The number of processors the system reports, at least 1.
std::size_t processor_count();

// The number of processors this process may run on now (its affinity mask,
// which `taskset` or a container may narrow), at least 1.
std::size_t usable_processor_count();

}  // namespace kiln
