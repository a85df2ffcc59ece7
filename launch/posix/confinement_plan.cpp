/*
 * Splits the confinement of a child between the parent and the child. In the parent, plan_limits
 * and plan_confinement decide which resource limits and layers this system can apply and record
 * what best effort leaves out. They also prepare the Landlock ruleset, the seccomp program, the
 * private TMPDIR, the environment and the namespace maps. In the child before exec, confine_child
 * applies the plan with system calls alone, in a fixed order: network and user namespace,
 * no-new-privileges, Landlock, capabilities, then the system call filter. Its errors come back as
 * an errno with a ChildStep, which child_step_name turns into words.
 */
#include "posix/confinement_plan.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "posix/landlock_ruleset.hpp"
#include "posix/seccomp_filter.hpp"

extern char** environ;

namespace pictor_kiln::detail {
namespace {

Err<LaunchFailure> refused(std::string reason) {
  return Err{LaunchFailure{"confinement", 0, std::move(reason)}};
}

// Only the exact value "1" turns a test switch on; "0", "yes" or an unset variable leave it off.
bool test_switch(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

std::string folder_of(const std::string& file) {
  char resolved[PATH_MAX];
  // Symbolic links are resolved first, so the rule names the folder the file really lives in; when
  // realpath fails, the name is taken as given. So /usr/bin/worker gives /usr/bin, /worker gives
  // /, and a bare worker that cannot be resolved gives "."
  const std::string real = ::realpath(file.c_str(), resolved) ? resolved : file;
  const std::size_t slash = real.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
}

int last_capability() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = 0;
  // The highest capability number this kernel knows, or 63 when the file cannot be read;
  // confine_child's drop loop passes over EINVAL for numbers past the real last one.
  return in >> last ? last : 63;
}

// The environment with TMPDIR naming the private folder.
void set_environment(ConfinementPlan& plan) {
  // Every entry except an existing TMPDIR is copied, so the child sees exactly one TMPDIR, naming
  // its private folder.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, 7) != "TMPDIR=") plan.environment.emplace_back(*entry);
  }
  plan.environment.push_back("TMPDIR=" + plan.private_tmp.path());
  // The pointers are taken only once environment is complete, since growing the vector afterwards
  // could move the strings they point into.
  for (std::string& entry : plan.environment) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
}

// Best effort, when the child cannot make its network namespace.
SkippedLayer namespace_not_made() {
  return {kNetworkNamespaceLayer, "socket() is still refused for all but AF_UNIX"};
}

// Writes `text` to an open file of /proc/self.
int write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, text.data(), text.size());
  // 0 on a full write, the errno when write failed, and EIO for a short write.
  const int error = written == static_cast<ssize_t>(text.size()) ? 0 : written < 0 ? errno : EIO;
  ::close(fd);
  return error;
}

void write_line(const std::string& line) {
  // The result is ignored: a child that cannot write to stderr has nowhere else to report it.
  if (!line.empty()) (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Result<ChildLimits, LaunchFailure> plan_limits(const Confinement& confinement,
                                               std::uint64_t file_size_limit,
                                               std::vector<SkippedLayer>& skipped) {
  ChildLimits out;
  const bool best_effort = confinement.mode == Confinement::Mode::BestEffort;
  // Each wanted limit becomes both the soft and the hard limit, and a wanted 0 adds nothing. The
  // four calls below fit the four slots of ChildLimits.
  const auto add = [&out](int resource, std::uint64_t wanted) {
    if (wanted == 0) return;
    rlimit current{};
    ::getrlimit(resource, &current);
    // A lower hard limit of this process's holds already, and cannot be raised.
    const rlim_t value = current.rlim_max == RLIM_INFINITY || wanted < current.rlim_max
                             ? static_cast<rlim_t>(wanted)
                             : current.rlim_max;
    // With 1 GiB wanted under a hard limit of 512 MiB, the child gets 512 MiB; under an infinite
    // hard limit it gets the 1 GiB asked for.
    out.limits[out.count++] = {resource, {value, value}};
  };
  add(RLIMIT_AS, confinement.memory_limit);
  add(RLIMIT_NOFILE, confinement.max_open_files);
  // The confinement's own file-size limit takes precedence; the request's limit applies only when
  // it is 0.
  const std::uint64_t file_size =
      confinement.max_file_size != 0 ? confinement.max_file_size : file_size_limit;
  add(RLIMIT_FSIZE, file_size);
  if (confinement.max_processes != 0) {
    // The kernel never counts root's processes against the limit.
    if (::getuid() == 0) {
      // In strict mode a limit that cannot hold fails the whole start; best effort records it
      // under its field name and goes on.
      if (!best_effort) {
        return refused(
            "max_processes cannot hold for a worker started by root: the kernel "
            "does not apply RLIMIT_NPROC to root");
      }
      skipped.push_back({"max_processes", "RLIMIT_NPROC does not apply to root"});
    } else {
      add(RLIMIT_NPROC, confinement.max_processes);
    }
  }
  return out;
}

Result<ConfinementPlan, LaunchFailure> plan_confinement(const Confinement& confinement,
                                                        const std::string& program_file,
                                                        std::vector<SkippedLayer> skipped) {
  ConfinementPlan plan;
  // An unconfined request gets an inactive plan with nothing prepared.
  if (!confinement.confined()) return plan;
  plan.active = true;
  plan.best_effort = confinement.mode == Confinement::Mode::BestEffort;
  // In strict mode an unavailable layer becomes the failure to return. In best effort it is
  // recorded in skipped and nullopt comes back, so the caller carries on.
  const auto unavailable = [&](const char* layer,
                               const std::string& why) -> std::optional<Err<LaunchFailure>> {
    if (!plan.best_effort) return refused(why);
    skipped.push_back({layer, why});
    return std::nullopt;
  };

  // Network: the namespace is made by the child; whether it can be is only
  // known there, and the child reports it when it goes without.
  if (test_switch("KILN_TEST_DISABLE_NETWORK_NAMESPACE")) {
    if (auto failed =
            unavailable(kNetworkNamespaceLayer, "no network namespace can be made here")) {
      return *failed;
    }
  } else {
    // Root makes only the network namespace. Any other user also makes a user namespace to own it,
    // and the maps map the effective ids onto themselves, such as "1000 1000 1" for uid 1000.
    plan.new_network_namespace = true;
    plan.new_user_namespace = ::geteuid() != 0;
    plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  }

  // Filesystem.
  auto folder = PrivateFolder::make([] {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; otherwise the folder goes under /tmp.
    return std::string(base != nullptr && *base == '/' ? base : "/tmp");
  }());
  // mkdtemp's errno is the failure code, with step "mkdtemp".
  if (!folder) return Err{LaunchFailure{"mkdtemp", folder.error(), {}}};
  plan.private_tmp = std::move(folder.value());
  set_environment(plan);
  // Zero means Landlock cannot be used, whether the kernel lacks it or the test switch turned it
  // off.
  const int abi = landlock_abi();
  if (abi == 0) {
    if (auto failed = unavailable(kLandlockLayer, "Landlock is not available in this kernel")) {
      return *failed;
    }
  } else {
    LandlockPaths paths;
    // The program's own folder and the system library folders may be read and executed; the
    // read_if_present entries are added only when they exist.
    paths.read_and_execute = {folder_of(program_file), "/usr/lib", "/lib"};
    // What the loader and the worker's run time read at start: the loader's
    // cache, and the processors online (which sizes the thread pool).
    paths.read_if_present = {"/lib64",           "/usr/lib64",   "/usr/share",
                             "/etc/ld.so.cache", "/dev/urandom", "/sys/devices/system/cpu"};
    paths.read = confinement.allow_read;
    paths.private_tmp = plan.private_tmp.path();
    auto ruleset = make_landlock_ruleset(abi, paths);
    // A ruleset that cannot be built fails the start in either mode rather than being skipped.
    if (!ruleset) {
      return refused("the Landlock rules could not be made: " + std::move(ruleset).error());
    }
    plan.landlock = std::move(ruleset.value());
    // Below the scoping ABI the ruleset still applies, but signals and abstract UNIX sockets stay
    // unscoped.
    if (abi < kLandlockScopeAbi) {
      if (auto failed = unavailable(kLandlockScopingLayer,
                                    "Landlock scoping of signals and abstract UNIX sockets needs "
                                    "Landlock ABI 6; this kernel has ABI " +
                                        std::to_string(abi))) {
        return *failed;
      }
    }
  }

  // System call filter.
  const auto& program = seccomp_program();
  // When no filter can be built, best effort leaves filter empty, and that is what makes
  // confine_child skip installing one.
  if (!program) {
    if (auto failed = unavailable(kSystemCallFilterLayer,
                                  "the seccomp filter could not be built: " + program.error())) {
      return *failed;
    }
  } else {
    plan.filter = program.value().instructions;
  }

  plan.last_capability = last_capability();
  plan.skipped = std::move(skipped);
  // Both possible log lines are made here because the child learns only later whether its
  // namespace was made, and it must not allocate; it just picks one.
  plan.skipped_line = skipped_line(skipped_layers(plan, false));
  plan.skipped_line_without_namespace = skipped_line(skipped_layers(plan, true));
  return plan;
}

std::vector<SkippedLayer> skipped_layers(const ConfinementPlan& plan, bool namespace_failed) {
  std::vector<SkippedLayer> skipped = plan.skipped;
  // A namespace failure reported by the child joins at the end, after the limits and the plan's
  // own skips.
  if (namespace_failed) skipped.push_back(namespace_not_made());
  return skipped;
}

int confine_child(const ConfinementPlan& plan, ChildStep& step, bool& namespace_failed) {
  namespace_failed = false;
  if (!plan.active) return 0;
  // With no namespace asked for there is nothing to fail, so the child counts as namespaced and
  // writes the plain line.
  bool namespaced = !plan.new_network_namespace;
  if (plan.new_network_namespace) {
    step = ChildStep::NetworkNamespace;
    // Both namespaces are created in the same unshare call when a user namespace is needed.
    const int flags = CLONE_NEWNET | (plan.new_user_namespace ? CLONE_NEWUSER : 0);
    if (::unshare(flags) == 0) {
      namespaced = true;
      if (plan.new_user_namespace) {
        step = ChildStep::NamespaceMaps;
        // A parent that changed its user id is not dumpable, and its child
        // inherits that: /proc/self would then belong to root and refuse the
        // maps. The exec sets it afresh.
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
        // The user namespace's owner keeps its own ids inside, with no
        // supplementary groups to drop.
        if (int error = write_file("/proc/self/setgroups", "deny"); error != 0) return error;
        if (int error = write_file("/proc/self/uid_map", plan.uid_map); error != 0) return error;
        if (int error = write_file("/proc/self/gid_map", plan.gid_map); error != 0) return error;
      }
    } else if (!plan.best_effort) {
      return errno;
    }
  }
  namespace_failed = !namespaced;
  // The line is written once the namespace result is known and before the later layers are
  // applied.
  write_line(namespaced ? plan.skipped_line : plan.skipped_line_without_namespace);

  step = ChildStep::NoNewPrivileges;
  // Landlock's restrict_self and an unprivileged seccomp filter both require no-new-privileges, so
  // it is set before either.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;

  if (plan.landlock.is_open()) {
    step = ChildStep::Landlock;
    // Its own /proc/<pid>: "/proc/self" resolves to this process only here.
    const int proc = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return errno;
    const int added = landlock_add_path(plan.landlock.get(), proc, landlock_proc_rights());
    // The errno is saved before close, which may change it.
    const int add_error = errno;
    ::close(proc);
    if (added != 0) return add_error;
    if (landlock_restrict(plan.landlock.get()) != 0) return errno;
  }

  step = ChildStep::Capabilities;
  // The bounding set can only be dropped with CAP_SETPCAP (root, or the
  // owner of a new user namespace); without it there is nothing to drop
  // that no-new-privileges would let back in.
  for (int capability = 0; capability <= plan.last_capability; ++capability) {
    // EINVAL (a number past the kernel's last capability) and EPERM (no CAP_SETPCAP) are passed
    // over; any other error fails the start.
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) {
      return errno;
    }
  }
  // EINVAL is passed over, as kernels without ambient capabilities return it.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return errno;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  // Writing zero into every capability word empties the effective, permitted and inheritable sets.
  if (::syscall(SYS_capset, &header, none) != 0) return errno;

  if (!plan.filter.empty()) {
    step = ChildStep::SystemCallFilter;
    // Installed last, so none of the calls before it pass through the filter.
    sock_fprog program{static_cast<unsigned short>(plan.filter.size()),
                       const_cast<sock_filter*>(plan.filter.data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  }
  return 0;
}

const char* child_step_name(ChildStep step) {
  switch (step) {
    case ChildStep::Exec:
      return "exec";
    case ChildStep::ProcessGroup:
      return "setpgid";
    case ChildStep::ParentDeathSignal:
      return "prctl";
    case ChildStep::Limit:
      return "setrlimit";
    case ChildStep::Streams:
      return "dup2";
    case ChildStep::NetworkNamespace:
      return "confinement: no network namespace could be made: unshare";
    case ChildStep::NamespaceMaps:
      return "confinement: the user namespace's id maps could not be written";
    case ChildStep::NoNewPrivileges:
      return "confinement: no-new-privileges could not be set";
    case ChildStep::Landlock:
      return "confinement: Landlock could not restrict the worker";
    case ChildStep::Capabilities:
      return "confinement: the capabilities could not be dropped";
    case ChildStep::SystemCallFilter:
      return "confinement: the system call filter could not be installed";
  }
  // Returned for any value that is none of the listed steps.
  return "start";
}

}  // namespace pictor_kiln::detail
