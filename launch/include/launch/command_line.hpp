// The Windows command line for a program and its arguments.
//
// Windows hands a program one string, which the program's C runtime splits
// into argv again. This quotes each argument so that the split gives back
// exactly the arguments given: a backslash is literal unless it precedes a
// double quote, so runs of backslashes before a quote (written or closing)
// are doubled. The program name is split by simpler rules (no escapes: it
// runs to the next quote), so a name that holds a double quote cannot be
// passed and is refused. Pure string work, in UTF-8, so that it is tested on
// every platform.
#pragma once

#include <string>
#include <vector>

#include "pictor_kiln/result.hpp"

namespace pictor_kiln::detail {

Result<std::string, std::string> windows_command_line(const std::string& program,
                                                      const std::vector<std::string>& arguments);

}  // namespace pictor_kiln::detail
