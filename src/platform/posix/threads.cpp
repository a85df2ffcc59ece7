#include "platform/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace kiln {

void name_current_os_thread(std::string_view name) {
  // Linux keeps at most 15 characters.
  const std::string truncated(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), truncated.c_str());
}

// Linux names a process after its main thread.
void name_main_os_thread() {}

std::size_t processor_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::size_t usable_processor_count() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) != 0) return processor_count();
  const int count = CPU_COUNT(&mask);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace kiln
