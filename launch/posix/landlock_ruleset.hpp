// The Landlock ruleset of a confined child, made in the parent with its
// rules added, so that the child only adds its own /proc/<pid> and restricts
// itself. Raw system calls: the C library has no wrappers.
#pragma once

#include <string>
#include <vector>

#include "launch/unique_fd.hpp"
#include "pictor_kiln/result.hpp"

namespace pictor_kiln::detail {

// The Landlock ABI this kernel offers, 0 without Landlock (or while
// KILN_TEST_DISABLE_LANDLOCK=1, which the tests set to see a start without it).
int landlock_abi();
// From ABI 6 on: signals and abstract UNIX sockets stay inside the domain.
constexpr int kLandlockScopeAbi = 6;

struct LandlockPaths {
  std::vector<std::string> read_and_execute;  // the worker's folder, the libraries
  std::vector<std::string> read;              // data, the caller's input roots
  std::vector<std::string> read_if_present;   // system folders some systems lack
  std::string private_tmp;                    // read and write
};

// A ruleset that handles every access `abi` knows, with `paths` allowed;
// the error names the path that could not be added.
Result<UniqueFd, std::string> make_landlock_ruleset(int abi, const LandlockPaths& paths);

// For the child: the rights on its own /proc/<pid>, and the calls it makes.
unsigned long long landlock_proc_rights();
int landlock_add_path(int ruleset, int path_fd, unsigned long long rights);
int landlock_restrict(int ruleset);

}  // namespace pictor_kiln::detail
