// A confined child's setup, in two halves: plan_confinement() prepares in the
// parent everything that allocates, opens files or may fail for reasons the
// caller should hear in words (the filter program, the Landlock ruleset with
// its rules, the private temporary folder, the user namespace's maps, the
// environment); confine_child() then only makes system calls, as a child
// between fork and exec must.
#pragma once

#include <linux/filter.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launch/launch.hpp"
#include "launch/private_folder.hpp"
#include "launch/skipped_layers.hpp"
#include "launch/unique_fd.hpp"
#include "pictor_kiln/confinement.hpp"

namespace pictor_kiln::detail {

// What the child was doing when it failed; the parent turns it into words.
enum class ChildStep : int {
  Exec,
  ProcessGroup,
  ParentDeathSignal,
  Limit,
  Streams,
  NetworkNamespace,
  NamespaceMaps,
  NoNewPrivileges,
  Landlock,
  Capabilities,
  SystemCallFilter,
};

// The resource limits a child gets; set in every child, confined or not.
struct ChildLimits {
  struct Limit {
    int resource = 0;
    rlimit value{};
  };
  Limit limits[4];
  int count = 0;
};

struct ConfinementPlan {
  bool active = false;  // the layers below apply (and the child is a copy, not vforked)
  bool best_effort = false;
  bool new_user_namespace = false;  // not root: the network namespace's owner
  bool new_network_namespace = false;
  std::string uid_map;  // "<uid> <uid> 1": the worker keeps its ids inside
  std::string gid_map;
  UniqueFd landlock;  // the ruleset; closed when Landlock is not applied
  std::vector<sock_filter> filter;
  int last_capability = 63;
  PrivateFolder private_tmp;
  std::vector<std::string> environment;  // with TMPDIR set to private_tmp
  std::vector<char*> envp;
  // Best effort: what is left out, as decided here. The network namespace
  // joins it when the child finds it cannot make one.
  std::vector<SkippedLayer> skipped;
  // The child's first log line naming what was skipped, when the network
  // namespace is made and when it cannot be; empty when nothing was.
  std::string skipped_line;
  std::string skipped_line_without_namespace;
};

// The limits of `confinement` (or the request's file-size limit), each no
// higher than this process's hard limit. A limit that cannot hold fails the
// start, unless in best effort, which leaves it out and adds it to `skipped`.
Result<ChildLimits, LaunchFailure> plan_limits(const Confinement& confinement,
                                               std::uint64_t file_size_limit,
                                               std::vector<SkippedLayer>& skipped);
// Checks and prepares `confinement` for a child running `program_file`:
// what this system has decides here which layers apply, for the child and
// for the caller's report alike. `skipped` (from plan_limits) leads the
// plan's own. The failure names the layer that cannot be applied (strict
// mode) or the step that failed.
Result<ConfinementPlan, LaunchFailure> plan_confinement(const Confinement& confinement,
                                                        const std::string& program_file,
                                                        std::vector<SkippedLayer> skipped);

// What a child of `plan` went without: the plan's, and the network namespace
// when the child reported that it could not make one.
std::vector<SkippedLayer> skipped_layers(const ConfinementPlan& plan, bool namespace_failed);

// In the child, between fork and exec: applies the plan. 0, or the errno of
// the failed call with its step in `step`. In best effort a network
// namespace that cannot be made is gone without, and `namespace_failed` set.
// Async-signal-safe.
int confine_child(const ConfinementPlan& plan, ChildStep& step, bool& namespace_failed);

// The words for a child's failed step.
const char* child_step_name(ChildStep step);

}  // namespace pictor_kiln::detail
