// The name diagnostics give the calling thread ("main" for the main thread).
#pragma once

#include <string_view>

namespace kiln {

// Held inside the process: renaming the OS main thread would rename the process.
void set_current_thread_name(std::string_view name);
std::string_view current_thread_name();

}  // namespace kiln
