// kiln-send's command line as UTF-8, the encoding of JSON and of the paths
// the client library takes. On Windows, main()'s argv is in the ANSI code
// page, which cannot hold every character of a request: the arguments come
// from the wide command line instead.
#pragma once

#include <string>
#include <vector>

namespace kiln::send {

// argv[0] included, as main() has it.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace kiln::send
