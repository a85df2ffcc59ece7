// The version of the client library, which is the project's version.
#pragma once

#include "pictor_kiln/export.hpp"

namespace pictor_kiln {

// "0.2.0": major.minor.patch.
PICTOR_KILN_API const char* version();

}  // namespace pictor_kiln
