// The system call filter of a confined child, built with libseccomp once per
// process and kept as a ready BPF program, so that the child only has to
// install it (one system call, no allocation).
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "pictor_kiln/result.hpp"

namespace pictor_kiln::detail {

struct SeccompProgram {
  std::vector<sock_filter> instructions;
};

// Default allow; each refused call returns EPERM rather than killing the
// worker, so that a decoder that probes for a feature carries on. The error
// is the step that failed.
const Result<SeccompProgram, std::string>& seccomp_program();

}  // namespace pictor_kiln::detail
