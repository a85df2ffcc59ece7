#include "platform/windows_path_join.hpp"

namespace kiln {

namespace {

constexpr std::wstring_view kExtendedLengthPrefix = L"\\\\?\\";

void push_component(std::wstring& path, std::wstring_view component) {
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
  path.append(component);
}

// Removes the last component; the prefix and a drive root stay.
void pop_component(std::wstring& path) {
  const auto separator = path.rfind(L'\\');
  if (separator == std::wstring::npos || separator < kExtendedLengthPrefix.size()) return;
  path.erase(separator);
  // \\?\C:\worker.exe becomes \\?\C:\, not the drive-relative \\?\C:.
  if (path.back() == L':') path.push_back(L'\\');
}

}  // namespace

std::wstring windows_path_beside_executable(std::wstring executable, std::string_view name) {
  if (executable.starts_with(kExtendedLengthPrefix)) {
    pop_component(executable);
  } else {
    push_component(executable, L"..");
  }
  push_component(executable, std::wstring(name.begin(), name.end()));
  return executable;
}

}  // namespace kiln
