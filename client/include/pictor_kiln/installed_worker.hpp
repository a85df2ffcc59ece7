// Where the worker of this library's installation is.
#pragma once

#include <string>
#include <vector>

#include "pictor_kiln/export.hpp"

namespace pictor_kiln {

// The command that starts the installed worker, which a pool runs when its
// PoolOptions::command is empty: the environment variable PICTOR_KILN_WORKER
// when it is set and not empty (for an installation that has moved), else
// the path the worker was to be installed to when this library was built,
// <prefix>/lib/pictor-kiln/pictor-kiln. Paths are UTF-8. Neither is looked
// up in PATH, and neither is checked here: a worker that is not there fails
// to start.
PICTOR_KILN_API std::vector<std::string> default_worker_command();

}  // namespace pictor_kiln
