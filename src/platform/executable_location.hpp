// Where the running executable is, and the final names of file system
// entries: the operating-system services behind the resource lookup.
#pragma once

#include <string_view>

#include "errors/io_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"
#include "platform/native_path.hpp"

namespace kiln {

// The full path of the running executable file.
Result<NativePath, IoError> executable_path();

// The path of the entry `name` (ASCII) in the directory that holds the
// executable file at `executable`. Not yet canonical: it may still hold ".."
// and links.
NativePath path_beside_executable(NativePath executable, std::string_view name);

// The absolute final name of the existing entry at `path` (a directory or a
// file), with every link resolved. Fails when the entry cannot be reached.
Result<NativePath, IoError> canonical_path(const NativePath& path);

}  // namespace kiln
