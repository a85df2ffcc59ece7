// What a test can see of its own process from outside the code under test:
// its threads and its resident memory, as the system counts them.
#pragma once

#include <cstddef>
#include <set>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#endif

namespace kiln::testing {

// The system ids of this process's threads.
inline std::set<long> process_threads() {
  std::set<long> ids;
#if defined(_WIN32)
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
#else
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stol(entry.path().filename().string()));
  }
#endif
  return ids;
}

// The system id of the calling thread.
inline long current_thread_id() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentThreadId());
#else
  return static_cast<long>(::syscall(SYS_gettid));
#endif
}

// The memory of this process that is resident (the working set on Windows),
// in bytes.
inline std::size_t resident_bytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t size_pages = 0;
  std::size_t resident_pages = 0;
  statm >> size_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace kiln::testing
