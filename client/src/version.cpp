/*
 * Returns the version string that KILN_PROJECT_VERSION expands to when built.
 */
#include "pictor_kiln/version.hpp"

namespace pictor_kiln {

const char* version() {
  return KILN_PROJECT_VERSION;
}

}  // namespace pictor_kiln
