// Thread names on Windows: the system's thread descriptions.
#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <thread>

namespace kiln {
namespace {

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// The description the system holds for `thread`, or nothing where it keeps
// none (older systems).
std::optional<std::wstring> description_of(HANDLE thread) {
  const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
  if (kernelbase == nullptr) return std::nullopt;
  const auto get = reinterpret_cast<GetThreadDescriptionFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernelbase, "GetThreadDescription")));
  if (get == nullptr) return std::nullopt;
  PWSTR text = nullptr;
  if (FAILED(get(thread, &text))) return std::nullopt;
  std::wstring description(text);
  ::LocalFree(text);
  return description;
}

TEST(WindowsThreads, ThreadsGetSystemDescriptions) {
  if (!description_of(::GetCurrentThread())) GTEST_SKIP() << "no thread descriptions here";
  std::optional<std::wstring> seen;
  std::thread([&seen] {
    name_current_os_thread("kiln-blocking");
    seen = description_of(::GetCurrentThread());
  }).join();
  EXPECT_EQ(seen, L"kiln-blocking");

  // Unlike on Linux, naming the main thread leaves the process's name alone.
  name_main_os_thread();
  EXPECT_EQ(description_of(::GetCurrentThread()), L"main");
}

}  // namespace
}  // namespace kiln
