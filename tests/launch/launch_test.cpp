// launch(): what every child gets whatever this process has done with its
// signals, what each option changes, and how a start fails. The child is a
// probe that reports what it found (launch_probe.cpp).
#include "launch/launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace {

using pictor_kiln::detail::launch;
using pictor_kiln::detail::LaunchRequest;
using pictor_kiln::detail::StreamSetup;
using pictor_kiln::detail::UniqueFd;

using Report = std::map<std::string, std::string>;

// Retries reads cut short by EINTR; any other failure ends the loop the same way end of file does,
// returning what was read so far.
std::string read_to_end(int fd) {
  std::string all;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(chunk, static_cast<std::size_t>(n));
  }
}

// Maps each line's text before the first space to the rest of the line; a line with no space maps
// to "", a later duplicate name overwrites an earlier one, and a last line without a newline is
// still read.
Report parse(const std::string& lines) {
  Report report;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end - at);
    const std::size_t space = line.find(' ');
    report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return report;
}

struct ProbeRun {
  Report report;  // from stdout, or stderr when stdout was closed
  // Stays -1 when the launch failed or the child did not exit normally.
  int exit_status = -1;
};

// Starts the probe with `request` (its program set here), reads what it
// reports and reaps it.
ProbeRun run_probe(LaunchRequest request) {
  // Any program the caller set is overwritten, so every run starts the probe.
  request.program = KILN_LAUNCH_PROBE;
  auto launched = launch(request);
  EXPECT_TRUE(launched) << (launched ? "" : launched.error().step);
  if (!launched) return {};
  auto& ends = launched.value().ends;
  // The probe writes its report to only one stream, so reading stdout to its end and then stderr
  // does not leave either one waiting on the other.
  const std::string out = ends[1].is_open() ? read_to_end(ends[1].get()) : "";
  const std::string err = ends[2].is_open() ? read_to_end(ends[2].get()) : "";
  int status = 0;
  // Reaping here means no child is left behind for the final waitpid(-1) check in this file.
  EXPECT_EQ(::waitpid(launched.value().pid, &status, 0), launched.value().pid);
  // An empty stdout means the report went to stderr, as the probe does when its stdout is closed.
  return {parse(out.empty() ? err : out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// `standard` followed by the descriptors this process would hand any child
// it starts: those open without close-on-exec from whoever started it.
std::string descriptors_with(const std::string& standard) {
  std::string list = standard;
  // Any descriptor from 3 to 1023 that is open without FD_CLOEXEC survives exec, so the child will
  // see it too; with fd 5 inherited, "0,1,2" becomes "0,1,2,5".
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) list += "," + std::to_string(fd);
  }
  return list;
}

// /proc's hex mask of these signals.
std::string signal_mask(std::initializer_list<int> signals) {
  unsigned long long mask = 0;
  // Signal n is bit n-1, as /proc counts: SIGHUP (1) alone gives 0x1, printed as sixteen hex
  // digits, "0000000000000001".
  for (const int signal_number : signals) mask |= 1ULL << (signal_number - 1);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", mask);
  return text;
}

// An empty handler makes SIGUSR1 caught rather than ignored or left at its default.
void on_signal(int) {}

// Sets this process's dispositions and this thread's mask for a test, and
// puts them back after.
class SignalsChanged {
 public:
  // The previous action for each changed signal is kept in saved_, and the old thread mask in
  // saved_mask_, for the destructor.
  SignalsChanged() {
    for (const int ignored : {SIGPIPE, SIGXFSZ, SIGHUP}) change(ignored, SIG_IGN);
    change(SIGUSR1, on_signal);
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
  }
  // Running in the destructor puts signals back even when a failed ASSERT leaves the test early.
  ~SignalsChanged() {
    for (const auto& [signal_number, action] : saved_) ::sigaction(signal_number, &action, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SignalsChanged(const SignalsChanged&) = delete;
  SignalsChanged& operator=(const SignalsChanged&) = delete;

 private:
  void change(int signal_number, void (*handler)(int)) {
    // Zero-initialised, so sa_mask is empty and sa_flags is 0.
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(signal_number, &action, &saved_[signal_number]);
  }

  std::map<int, struct sigaction> saved_;
  sigset_t saved_mask_;
};

TEST(Launch, ChildStartsWithDefaultSignalsOwnGroupAndOnlyItsStreams) {
  const SignalsChanged changed;
  const ProbeRun run = run_probe({});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.report.at("group_leader"), "yes");
#ifdef __linux__
  // With the default options, the child's parent-death signal is expected to be SIGKILL.
  EXPECT_EQ(run.report.at("death_signal"), std::to_string(SIGKILL));
#endif
  EXPECT_EQ(run.report.at("blocked"), signal_mask({}));
  // Ignoring stays (as nohup relies on), except for SIGPIPE and SIGXFSZ; a
  // caught signal is at its default.
  EXPECT_EQ(run.report.at("ignored"), signal_mask({SIGHUP}));
  // The child must hold only 0, 1 and 2, plus whatever this process itself inherited without
  // close-on-exec.
  EXPECT_EQ(run.report.at("descriptors"), descriptors_with("0,1,2"));
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(run.report.at(fd), "blocking") << fd;
}

struct OptionCase {
  const char* name;
  std::function<void(LaunchRequest&)> set;
  // Lines not listed are not checked.
  Report expected;  // the lines that differ from the defaults
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const OptionCase& option, std::ostream* out) {
  *out << option.name;
}

class LaunchOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(LaunchOption, ReachesTheChild) {
  LaunchRequest request;
  GetParam().set(request);
  const ProbeRun run = run_probe(request);
  EXPECT_EQ(run.exit_status, 0);
  for (const auto& [name, value] : GetParam().expected) {
    // Asserting first stops at() from throwing when the probe left out a line.
    ASSERT_TRUE(run.report.count(name)) << name;
    EXPECT_EQ(run.report.at(name), value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchOption,
    ::testing::Values(
        OptionCase{
            "NoGroup", [](LaunchRequest& r) { r.own_group = false; }, {{"group_leader", "no"}}},
        OptionCase{"NoDeathSignal",
                   [](LaunchRequest& r) { r.dies_with_parent = false; },
                   {{"death_signal", "0"}}},
        OptionCase{"FileSizeLimit",
                   [](LaunchRequest& r) { r.file_size_limit = 1 << 20; },
                   {{"file_size_limit", "1048576"}}},
        OptionCase{"StdinClosed",
                   [](LaunchRequest& r) { r.streams[0] = StreamSetup::none(); },
                   {{"fd0", "closed"}, {"descriptors", descriptors_with("1,2")}}},
        OptionCase{"StdoutClosed",
                   [](LaunchRequest& r) { r.streams[1] = StreamSetup::none(); },
                   {{"fd1", "closed"}, {"descriptors", descriptors_with("0,2")}}},
        OptionCase{"StdoutNonBlocking",
                   [](LaunchRequest& r) { r.streams[1].child_end_non_blocking = true; },
                   {{"fd0", "blocking"}, {"fd1", "non-blocking"}, {"fd2", "blocking"}}}),
    [](const ::testing::TestParamInfo<OptionCase>& option) {
      // The case name becomes the test name's suffix, so each must be unique and made only of
      // letters, digits and underscores.
      return std::string(option.param.name);
    });

TEST(Launch, GivenDescriptorIsTheChildsStreamAndStaysTheCallers) {
  char path[] = "/tmp/kiln-launch-XXXXXX";
  // O_CLOEXEC keeps this descriptor from reaching the child except where it is handed over as
  // stdout; the unlink removes the name while the descriptor stays usable.
  UniqueFd file(::mkostemp(path, O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  ::unlink(path);
  LaunchRequest request;
  request.streams[1] = StreamSetup::to(file.get());
  const ProbeRun run = run_probe(request);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.report.empty());  // nothing on a pipe: it went to the file
  // The child's writes moved the file offset it shares with this descriptor, so it must go back to
  // 0 before reading.
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  const Report in_file = parse(read_to_end(file.get()));
  EXPECT_EQ(in_file.at("descriptors"), descriptors_with("0,1,2"));
}

TEST(Launch, ProgramWithoutADirectoryIsLookedUpInPath) {
  LaunchRequest request;
  // "sh" has no slash, so it must be found through PATH; exit status 7 shows that the shell
  // actually ran.
  request.program = "sh";
  request.arguments = {"-c", "exit 7"};
  auto launched = launch(request);
  ASSERT_TRUE(launched);
  int status = 0;
  ASSERT_EQ(::waitpid(launched.value().pid, &status, 0), launched.value().pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Launch, ProgramThatCannotRunFailsAtExecWithItsReasonAndLeavesNoChild) {
  char path[] = "/tmp/kiln-launch-XXXXXX";
  // mkstemp creates the file without execute permission, so running it should fail with EACCES.
  const int not_executable = ::mkstemp(path);
  ASSERT_GE(not_executable, 0);
  ::close(not_executable);
  const struct {
    std::string program;
    int code;
  } cases[] = {
      {"/nonexistent/kiln-launch-probe", ENOENT},
      {"kiln-no-such-program-anywhere", ENOENT},
      {path, EACCES},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    LaunchRequest request;
    request.program = c.program;
    auto launched = launch(request);
    ASSERT_FALSE(launched) << c.program;
    EXPECT_STREQ(launched.error().step, "exec") << c.program;
    EXPECT_EQ(launched.error().code, c.code) << c.program;
  }
  ::unlink(path);
  errno = 0;
  // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all, so a
  // child left over from a failed start would show up here.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
