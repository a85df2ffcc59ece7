// How a Windows path to an entry beside the executable is put together. Text
// only, so it is built on every platform and tested everywhere.
#pragma once

#include <string>
#include <string_view>

namespace kiln {

// The path of `name` (ASCII) in the directory of the executable file at
// `executable`: "..", then `name`, appended as components, each after a
// backslash unless the path already ends in one. Opening
// "C:\Tools\worker.exe\..\GLSL" resolves the ".." lexically, so it cancels the
// file name. An extended-length path (\\?\...) is taken literally by the
// system, so there the file name is removed as text instead and the result is
// "\\?\C:\Tools\GLSL".
std::wstring windows_path_beside_executable(std::wstring executable, std::string_view name);

}  // namespace kiln
