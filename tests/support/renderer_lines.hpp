// The renderer's two lines as a POSIX standard output shows them, for the
// tests that read them from the worker's pipe or from a captured descriptor
// 1. (Windows's text-mode standard output ends them in CR LF: see
// windows/windows_worker.hpp.)
#pragma once

#include <string>

#include "pictor_kiln/protocol/packet.hpp"

namespace kiln::testing {

inline const std::string kConstructorLine = std::string(kiln::kConstructorLine) + "\n";
inline const std::string kDestructorLine = std::string(kiln::kDestructorLine) + "\n";

}  // namespace kiln::testing
