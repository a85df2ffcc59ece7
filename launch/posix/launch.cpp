// launch() on POSIX: vfork and exec (posix_spawn cannot set the parent-death
// signal or resource limits), fork and exec for a confined child, with a
// close-on-exec pipe on which the child reports a failed step.
#include "launch/launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdlib>
#include <string_view>

#include "posix/confinement_plan.hpp"

extern char** environ;

namespace pictor_kiln::detail {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{errno};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The file to execute for `program`: as given when it names a path, else the
// first executable regular file of that name in PATH (as execvp looks), or
// the error the search ends with. Done before the vfork, after which
// allocating is no longer safe.
Result<std::string, int> resolve_program(const std::string& program) {
  if (program.empty()) return Err{ENOENT};
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', at);
    std::string dir(dirs.substr(at, colon == std::string_view::npos ? colon : colon - at));
    // An empty entry is the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return Err{error};
}

// A descriptor the child receives must not be 0, 1 or 2 before its dup2:
// dup2 onto its own number would keep close-on-exec set, and one could
// overwrite another before it is copied. A copy above them when need be.
Result<UniqueFd, int> above_standard_fds(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return Err{errno};
  return UniqueFd(copy);
}

// What the child does between vfork (or fork) and exec, all prepared before.
struct ChildPlan {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};  // -1: closed
  bool own_group = true;
  bool dies_with_parent = true;
  pid_t parent = -1;
  ChildLimits limits;
  const ConfinementPlan* confinement = nullptr;
  int report = -1;
};

// What a child tells the parent before its exec: the step that failed, or
// (`carried_on`) a best-effort layer it found it had to go without.
struct ChildReport {
  ChildStep step = ChildStep::Exec;
  int code = 0;
  bool carried_on = false;
};

void write_report(int fd, const ChildReport& what) {
  while (::write(fd, &what, sizeof what) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void report_and_exit(int fd, ChildStep step, int code) {
  write_report(fd, {step, code, false});
  ::_exit(127);
}

// Between vfork (or fork) and exec: async-signal-safe calls only, and no
// write to memory outside its own stack. Never returns; an error is written
// to the report pipe as the step and its errno, and the parent reads it.
[[noreturn]] void become_child(const ChildPlan& plan) {
  const auto fail = [&plan](ChildStep step, int code) { report_and_exit(plan.report, step, code); };
  // Group 0: a new group, led by the child and named by its pid.
  if (plan.own_group && ::setpgid(0, 0) != 0) fail(ChildStep::ProcessGroup, errno);
  for (int target = 0; target < 3; ++target) {
    // dup2 clears close-on-exec on the copies; every original is closed at exec.
    if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0) {
      fail(ChildStep::Streams, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target] < 0) ::close(target);
  }
  // After its streams, so that a best-effort line reaches its standard error.
  if (plan.confinement != nullptr) {
    ChildStep step = ChildStep::Exec;
    bool namespace_failed = false;
    if (const int code = confine_child(*plan.confinement, step, namespace_failed); code != 0) {
      fail(step, code);
    }
    // Only known here: the parent hears it rather than guess.
    if (namespace_failed) write_report(plan.report, {ChildStep::NetworkNamespace, 0, true});
  }
  // After the namespaces: in a user namespace of its own, RLIMIT_NPROC
  // counts the worker's processes rather than all of its user's.
  for (int i = 0; i < plan.limits.count; ++i) {
    const ChildLimits::Limit& limit = plan.limits.limits[i];
    if (::setrlimit(limit.resource, &limit.value) != 0) fail(ChildStep::Limit, errno);
  }
#ifdef __linux__
  // The child dies with the thread that started it, even when this process
  // is killed outright; if that happened already, there is no one to serve.
  // Set once its credentials are final, since changing them may clear it.
  if (plan.dies_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(ChildStep::ParentDeathSignal, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
#endif
  // The child starts with every signal at its default (caught ones would
  // run this process's handlers until exec), SIGPIPE and SIGXFSZ too, which
  // a parent writing to pipes and files ignores for itself; then with no
  // blocked signals, whatever this process has done with them.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (signal_number == SIGPIPE || signal_number == SIGXFSZ || current.sa_handler != SIG_IGN) {
      ::sigaction(signal_number, &default_action, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.file, plan.argv, plan.envp);
  report_and_exit(plan.report, ChildStep::Exec, errno);
}

// vfork, not fork: a fork copies this process's page tables, which costs a
// large parent (a test, a bench holding big buffers) milliseconds per start.
// The child borrows this process's memory until its exec, so it writes none
// of it: become_child() works on the prepared plan, its own stack frames and
// system calls only, and runs no signal handler (all are blocked until it
// has reset them). This thread waits meanwhile; the others run on.
// A confined child is a copy instead: unshare(CLONE_NEWUSER) refuses a
// process that shares its memory, or that has more than one thread. So it is
// made by the clone system call itself, not fork(), whose handlers (a
// sanitizer's among them) may start a thread in the child; it keeps to the
// same calls all the same.
pid_t start_child(const ChildPlan& plan) {
  const bool confined = plan.confinement != nullptr && plan.confinement->active;
  const pid_t pid =
      confined
          ? static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr))
          : ::vfork();
  if (pid == 0) become_child(plan);
  return pid;
}

// Blocks every signal in this thread while it starts a child, so that the child runs
// none of this process's handlers before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

struct ChildReports {
  ChildReport failure;  // code 0 when the exec happened
  bool namespace_failed = false;
};

// What the child reported before its exec, read until the report pipe
// closes with the exec (or the child's end).
ChildReports read_child_reports(int fd) {
  ChildReports reports;
  for (;;) {
    ChildReport report;
    std::size_t got = 0;
    while (got < sizeof report) {
      const ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof report) return reports;
    if (!report.carried_on) {
      reports.failure = report;
      return reports;
    }
    if (report.step == ChildStep::NetworkNamespace) reports.namespace_failed = true;
  }
}

}  // namespace

Result<LaunchedProcess, LaunchFailure> launch(const LaunchRequest& request) {
  const auto failed = [](const char* step, int code) { return Err{LaunchFailure{step, code, {}}}; };
  LaunchedProcess launched;
  ChildPlan plan;
  // The child's copies of its streams, closed here once it has them.
  std::array<UniqueFd, 3> child_ends;
  for (std::size_t target = 0; target < 3; ++target) {
    const StreamSetup& setup = request.streams[target];
    if (setup.kind == StreamSetup::Kind::None) continue;
    int child_end = setup.given;
    if (setup.kind == StreamSetup::Kind::Pipe) {
      auto made = make_pipe();
      if (!made) return failed("pipe", made.error());
      Pipe& pipe = made.value();
      // The child reads its input and writes the other two.
      launched.ends[target] = std::move(target == 0 ? pipe.write : pipe.read);
      child_ends[target] = std::move(target == 0 ? pipe.read : pipe.write);
      child_end = child_ends[target].get();
    }
    if (child_end <= STDERR_FILENO) {
      auto moved = above_standard_fds(child_end);
      if (!moved) return failed("fcntl", moved.error());
      child_ends[target] = std::move(moved.value());
      child_end = child_ends[target].get();
    }
    if (setup.kind == StreamSetup::Kind::Pipe && setup.child_end_non_blocking &&
        ::fcntl(child_end, F_SETFL, O_NONBLOCK) != 0) {
      return failed("fcntl", errno);
    }
    plan.streams[target] = child_end;
  }
  auto report = make_pipe();
  if (!report) return failed("pipe", report.error());

  auto file = resolve_program(request.program);
  if (!file) return failed("exec", file.error());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& argument : request.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  plan.file = file.value().c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.own_group = request.own_group;
  plan.dies_with_parent = request.dies_with_parent;
  plan.parent = ::getpid();
  std::vector<SkippedLayer> skipped;
  auto limits = plan_limits(request.confinement, request.file_size_limit, skipped);
  if (!limits) return Err{std::move(limits).error()};
  plan.limits = limits.value();
  auto confinement = plan_confinement(request.confinement, file.value(), std::move(skipped));
  if (!confinement) return Err{std::move(confinement).error()};
  if (confinement.value().active) {
    plan.confinement = &confinement.value();
    plan.envp = confinement.value().envp.data();
  }
  plan.report = report.value().write.get();

  pid_t pid = -1;
  {
    const AllSignalsBlocked blocked;
    pid = start_child(plan);
  }
  if (pid < 0) return failed(plan.confinement != nullptr ? "clone" : "vfork", errno);
  report.value().write.reset();
  const ChildReports child = read_child_reports(report.value().read.get());
  if (child.failure.code != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed(child_step_name(child.failure.step), child.failure.code);
  }
  launched.pid = pid;
  launched.private_tmp = std::move(confinement.value().private_tmp);
  launched.confinement_skipped =
      skipped_names(skipped_layers(confinement.value(), child.namespace_failed));
  return launched;
}

}  // namespace pictor_kiln::detail
