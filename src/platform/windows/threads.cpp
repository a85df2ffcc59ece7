#include "platform/threads.hpp"

#include <windows.h>

#include <string>

namespace kiln {

namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on, in kernelbase.dll
// (and forwarded from kernel32.dll on some releases); it is looked up at run
// time so that the worker still starts where it is missing.
SetThreadDescriptionFunction find_set_thread_description() {
  for (const wchar_t* library : {L"kernelbase.dll", L"kernel32.dll"}) {
    const HMODULE module = ::GetModuleHandleW(library);
    if (module == nullptr) continue;
    // The cast goes through a generic function pointer, as GetProcAddress
    // returns one of a different signature.
    const auto found = reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(module, "SetThreadDescription")));
    if (found != nullptr) return found;
  }
  return nullptr;
}

}  // namespace

void name_current_os_thread(std::string_view name) {
  static const SetThreadDescriptionFunction set_description = find_set_thread_description();
  if (set_description == nullptr) return;
  // Thread names are ASCII. Any success code will do (not only S_OK); a
  // failure leaves the thread unnamed for debuggers, nothing more.
  const std::wstring wide(name.begin(), name.end());
  (void)set_description(::GetCurrentThread(), wide.c_str());
}

void name_main_os_thread() {
  name_current_os_thread("main");
}

std::size_t processor_count() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

std::size_t usable_processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
    return processor_count();
  }
  std::size_t count = 0;
  for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  return count > 0 ? count : 1;
}

}  // namespace kiln
