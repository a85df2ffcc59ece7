// The version of the client library, which is the project's version.
#pragma once

namespace pictor_kiln {

// "0.2.0": major.minor.patch.
const char* version();

}  // namespace pictor_kiln
