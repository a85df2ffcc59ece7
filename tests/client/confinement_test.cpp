// Confined workers: the fake worker's probe tries each way out (network,
// files, other processes, privileges, limits) and logs what it was allowed;
// confined, each is denied and the worker still serves, while a control run
// without confinement shows that the probe does reach each of them. Run as
// the test's own user and, from a child that becomes "nobody", as an
// unprivileged one. Then the strict and best-effort answers to a layer that
// cannot be applied, the private temporary folder's life, and the memory
// limit named in a dead worker's error.
#include <gtest/gtest.h>

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch/unique_fd.hpp"
#include "pictor_kiln/worker.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "scoped_variable.hpp"
#include "support/leak_check_off.hpp"
#include "support/sanitized.hpp"

namespace {

namespace client = pictor_kiln;
using client::Confinement;
using client::WorkerErrorKind;
using kiln::testing::LeakCheckOff;
using pictor_kiln::detail::UniqueFd;
using namespace std::chrono_literals;

constexpr std::uint64_t kMemoryLimit = std::uint64_t{256} << 20;
// A sanitized worker reserves terabytes of address space for its shadow
// memory at start: no address-space limit lets it start.
constexpr bool kMemoryLimitUsable = !kiln::testing::kSanitized;

// What the probe tries to reach, made by the test: listeners, a file and a
// folder outside anything a worker is granted, and a sleeping process of the
// same user beside the worker.
class Targets {
 public:
  Targets() {
    tcp_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(tcp_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(tcp_.get(), 4) != 0 ||
        ::getsockname(tcp_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      problem_ = std::string("tcp listener: ") + std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);

    abstract_name_ = "kiln-probe-" + std::to_string(::getpid());
    abstract_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path + 1, abstract_name_.data(), abstract_name_.size());
    const auto local_size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name_.size());
    if (::bind(abstract_.get(), reinterpret_cast<sockaddr*>(&local), local_size) != 0 ||
        ::listen(abstract_.get(), 4) != 0) {
      problem_ = std::string("abstract listener: ") + std::strerror(errno);
    }

    char folder[] = "/tmp/kiln-probe-targets-XXXXXX";
    if (::mkdtemp(folder) == nullptr) problem_ = "mkdtemp failed";
    folder_ = folder;
    ::chmod(folder, 0777);  // the unprivileged run creates files here too
    outside_file_ = folder_ + "/secret";
    std::ofstream(outside_file_) << "secret\n";
    ::chmod(outside_file_.c_str(), 0644);

    sibling_ = ::fork();
    if (sibling_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Targets() {
    if (sibling_ > 0) {
      ::kill(sibling_, SIGKILL);
      ::waitpid(sibling_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  const std::string& problem() const { return problem_; }
  std::vector<std::string> probe_arguments(std::uint64_t alloc) const {
    return {"probe",
            "tcp=" + std::to_string(port_),
            "abstract=" + abstract_name_,
            "read=" + outside_file_,
            "write=" + folder_,
            "sibling=" + std::to_string(sibling_),
            "alloc=" + std::to_string(alloc)};
  }

 private:
  UniqueFd tcp_;
  int port_ = 0;
  UniqueFd abstract_;
  std::string abstract_name_;
  std::string folder_;
  std::string outside_file_;
  pid_t sibling_ = -1;
  std::string problem_;
};

struct ProbeRun {
  std::vector<std::string> lines;  // the worker's log
  std::string failure;             // empty when it started, served and ended well
};

ProbeRun run_probe(const Targets& targets, const Confinement& confinement) {
  ProbeRun run;
  client::WorkerOptions options;
  options.executable = client_test::fake_worker_program();
  options.arguments = targets.probe_arguments(2 * kMemoryLimit);
  options.timeout = 20s;
  options.confinement = confinement;
  options.on_log_line = [&run](std::string_view line) { run.lines.emplace_back(line); };
  client::Worker worker(options);
  if (auto started = worker.start(); !started) {
    run.failure = "start: " + started.error().text();
    return run;
  }
  auto reply = worker.send_body("still serving");
  if (!reply) {
    run.failure = "send: " + reply.error().text();
    return run;
  }
  const auto* notice = std::get_if<client::Notice>(&reply.value().content);
  if (notice == nullptr || notice->payload != "still serving") run.failure = "wrong reply";
  if (auto ended = worker.finish(); !ended) run.failure = "finish: " + ended.error().text();
  return run;
}

// The outcome the probe logged for `attempt`: "allowed", "denied ..." or "".
std::string outcome_of(const ProbeRun& run, const std::string& attempt) {
  const std::string prefix = "[pictor-kiln] probe " + attempt + " ";
  for (const std::string& line : run.lines) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

bool yama_limits_ptrace() {
  std::ifstream in("/proc/sys/kernel/yama/ptrace_scope");
  int scope = 0;
  return in >> scope && scope != 0;
}

// What differs from the expected outcomes, one line each; empty when all hold.
std::string check_probe(const ProbeRun& run, bool confined, bool fork_capped) {
  std::string wrong = run.failure.empty() ? "" : run.failure + "\n";
  std::vector<std::string> attempts = {"tcp",
                                       "abstract",
                                       "read",
                                       "write",
                                       "sibling-signal",
                                       "sibling-ptrace",
                                       "parent-environ",
                                       "parent-signal"};
  if (kMemoryLimitUsable) attempts.push_back("alloc");
  if (fork_capped) attempts.push_back("fork");
  for (const std::string& attempt : attempts) {
    const std::string got = outcome_of(run, attempt);
    bool as_expected = confined ? got.rfind("denied", 0) == 0 : got == "allowed";
    // Yama may keep an unconfined worker from tracing its sibling too.
    if (!confined && attempt == "sibling-ptrace" && ::geteuid() != 0 && yama_limits_ptrace()) {
      as_expected = true;
    }
    if (!as_expected) wrong += attempt + ": " + (got.empty() ? "no outcome logged" : got) + "\n";
  }
  if (outcome_of(run, "tmp-write") != "allowed") {
    wrong += "tmp-write: " + outcome_of(run, "tmp-write") + "\n";
  }
  const std::string status = outcome_of(run, "status");
  const std::string expected_status =
      confined ? "NoNewPrivs=1 Seccomp=2 CapEff=0000000000000000 CapBnd=0000000000000000"
               : "NoNewPrivs=0 Seccomp=0";
  if (status.rfind(expected_status, 0) != 0) wrong += "status: " + status + "\n";
  return wrong;
}

Confinement strictest(bool cap_processes) {
  Confinement confinement;
  confinement.mode = Confinement::Mode::Strict;
  if (kMemoryLimitUsable) confinement.memory_limit = kMemoryLimit;
  confinement.max_open_files = 64;
  confinement.max_file_size = 1 << 20;
  // The worker alone, in its own user namespace: no second process.
  if (cap_processes) confinement.max_processes = 1;
  return confinement;
}

std::string lines_of(const ProbeRun& run) {
  std::string out;
  for (const std::string& line : run.lines) out += "    " + line + "\n";
  return out;
}

TEST(Confinement, EveryWayOutIsDeniedAndTheWorkerStillServes) {
  const LeakCheckOff no_leak_check;
  const Targets targets;
  ASSERT_EQ(targets.problem(), "");
  // Root's processes are not counted against a process cap (see the test
  // below); the unprivileged run checks it.
  const bool root = ::geteuid() == 0;
  const ProbeRun confined = run_probe(targets, strictest(!root));
  EXPECT_EQ(check_probe(confined, true, !root), "") << lines_of(confined);
  const ProbeRun control = run_probe(targets, Confinement{});
  EXPECT_EQ(check_probe(control, false, false), "") << lines_of(control);
}

// The same as an unprivileged user: the network namespace needs a user
// namespace of its own then, and the process cap holds.
TEST(Confinement, EveryWayOutIsDeniedToAnUnprivilegedWorkerToo) {
  static constexpr std::string_view kSkipped = "skipped: ";
  const LeakCheckOff no_leak_check;
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" here";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One thread here (the test's), so the child may carry on as a program.
    ::close(report[0]);
    std::string wrong;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      wrong = std::string("cannot become nobody: ") + std::strerror(errno);
    } else if (::access(client_test::fake_worker_program().c_str(), X_OK) != 0) {
      // A build tree under a folder only root may enter (/root): no
      // worker there can be started by nobody, confined or not.
      wrong =
          std::string(kSkipped) + client_test::fake_worker_program() + ": " + std::strerror(errno);
    } else {
      // As a program started by nobody would be: changing user made this
      // process undumpable, which would keep even the control run out of
      // its sibling and of its /proc.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      const Targets targets;
      const ProbeRun confined = run_probe(targets, strictest(true));
      const ProbeRun control = run_probe(targets, Confinement{});
      wrong = targets.problem();
      const std::string confined_wrong = check_probe(confined, true, true);
      const std::string control_wrong = check_probe(control, false, false);
      if (!confined_wrong.empty()) wrong += "confined:\n" + confined_wrong + lines_of(confined);
      if (!control_wrong.empty()) wrong += "control:\n" + control_wrong + lines_of(control);
    }
    (void)!::write(report[1], wrong.data(), wrong.size());
    ::_exit(wrong.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string wrong;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) wrong.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (wrong.starts_with(kSkipped)) GTEST_SKIP() << "nobody cannot start " << wrong;
  EXPECT_EQ(wrong, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A fake worker run with `arguments`, strictly confined, its log lines added
// to `lines`.
client::WorkerOptions strictly_confined(std::vector<std::string> arguments,
                                        std::vector<std::string>& lines) {
  client::WorkerOptions options;
  options.executable = client_test::fake_worker_program();
  options.arguments = std::move(arguments);
  options.confinement.mode = Confinement::Mode::Strict;
  options.on_log_line = [&lines](std::string_view line) { lines.emplace_back(line); };
  return options;
}

// A layer this system cannot give: strict refuses the start and names it;
// best effort starts and says, in the worker's first log line, what it skipped.
struct MissingLayer {
  const char* name;
  const char* switch_variable;  // the launcher's test-only switch, or nullptr
  bool cap_processes;
  const char* refusal;  // in the strict start's error
  const char* skipped;  // in the best-effort start's first log line
};

void PrintTo(const MissingLayer& layer, std::ostream* out) {
  *out << layer.name;
}

class ConfinementMissingLayer : public ::testing::TestWithParam<MissingLayer> {};

TEST_P(ConfinementMissingLayer, StrictRefusesTheStartAndBestEffortSaysWhatItSkipped) {
  const LeakCheckOff no_leak_check;
  const MissingLayer& layer = GetParam();
  if (layer.cap_processes && ::geteuid() != 0) GTEST_SKIP() << "root's case only";
  std::optional<client_test::ScopedVariable> disabled;
  if (layer.switch_variable != nullptr) disabled.emplace(layer.switch_variable, "1");

  std::vector<std::string> lines;
  client::WorkerOptions options = strictly_confined({"echo"}, lines);
  if (layer.cap_processes) options.confinement.max_processes = 8;
  {
    client::Worker worker(options);
    auto started = worker.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, WorkerErrorKind::StartFailed);
    EXPECT_NE(started.error().message.find(layer.refusal), std::string::npos)
        << started.error().message;
  }

  options.confinement.mode = Confinement::Mode::BestEffort;
  client::Worker worker(options);
  auto started = worker.start();
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("kiln-launch: confinement skipped: ", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find(layer.skipped), std::string::npos) << lines.front();
  EXPECT_TRUE(worker.send_body("hello"));
  EXPECT_TRUE(worker.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ConfinementMissingLayer,
    ::testing::Values(MissingLayer{"Landlock", "KILN_TEST_DISABLE_LANDLOCK", false,
                                   "Landlock is not available in this kernel", "Landlock ("},
                      MissingLayer{"NetworkNamespace", "KILN_TEST_DISABLE_NETWORK_NAMESPACE", false,
                                   "no network namespace can be made here", "network namespace ("},
                      MissingLayer{"ProcessCapForRoot", nullptr, true,
                                   "max_processes cannot hold for a worker started by root",
                                   "max_processes (RLIMIT_NPROC does not apply to root)"}),
    [](const auto& test) { return std::string(test.param.name); });

// The worker's TMPDIR is its own, made for it and gone once it is reaped.
TEST(Confinement, ThePrivateTemporaryFolderLastsAsLongAsTheWorker) {
  const LeakCheckOff no_leak_check;
  std::vector<std::string> lines;
  client::Worker worker(strictly_confined({"probe"}, lines));
  ASSERT_TRUE(worker.start());
  std::string folder;
  for (const std::string& line : lines) {
    const std::string prefix = "[pictor-kiln] probe tmpdir ";
    if (line.rfind(prefix, 0) == 0) folder = line.substr(prefix.size());
  }
  ASSERT_NE(folder, "");
  EXPECT_NE(folder, "/tmp");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_TRUE(worker.finish());
  EXPECT_NE(::stat(folder.c_str(), &info), 0) << folder << " is still there";
}

// A worker that dies under a memory limit says so, in the single worker's
// error and in a pool's.
TEST(Confinement, AWorkerThatDiesUnderAMemoryLimitNamesIt) {
  if (!kMemoryLimitUsable) GTEST_SKIP() << "a sanitized worker cannot start under a memory limit";
  client::WorkerOptions options;
  options.executable = client_test::fake_worker_program();
  options.arguments = {"echo"};
  options.confinement.memory_limit = kMemoryLimit;
  client::Worker worker(options);
  ASSERT_TRUE(worker.start());
  auto reply = worker.send_body("die");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find(" with a memory limit of 256 MiB in force"),
            std::string::npos)
      << reply.error().text();

  client::PoolOptions pool_options;
  pool_options.command = {client_test::fake_worker_program(), "echo"};
  pool_options.workers = 1;
  pool_options.retries = 0;
  pool_options.confinement.memory_limit = kMemoryLimit;
  client::WorkerPool pool(pool_options);
  auto outcome = pool.submit_body("die", 20s).get();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find(" with a memory limit of 256 MiB in force"),
            std::string::npos)
      << outcome.error().text();
}

// kiln-send's options reach its workers: confined, the probe reports the
// filter and no privileges; a layer this system lacks fails the run as a
// missing worker does (status 3), or is named in best effort.
TEST(Confinement, KilnSendConfinesItsWorkers) {
  const LeakCheckOff no_leak_check;
  const auto kiln_send = [](std::vector<std::string> options) {
    options.insert(options.begin(), "--command=" + client_test::fake_worker_program() + " probe");
    options.push_back("{}");
    return client_test::run_program(client_test::kiln_send_program(), options);
  };
  const std::string confined_status =
      "probe status NoNewPrivs=1 Seccomp=2 CapEff=0000000000000000 CapBnd=0000000000000000";
  {
    const auto run = kiln_send({"--confine", "--max-open-files=64", "--max-file-size=1M"});
    EXPECT_EQ(run.status, client::ExitStatus::exited(0)) << run.err;
    EXPECT_NE(run.err.find(confined_status), std::string::npos) << run.err;
  }
  const client_test::ScopedVariable no_landlock("KILN_TEST_DISABLE_LANDLOCK", "1");
  {
    const auto run = kiln_send({"--confine"});
    EXPECT_EQ(run.status, client::ExitStatus::exited(3)) << run.err;
    EXPECT_NE(run.err.find("Landlock is not available in this kernel"), std::string::npos)
        << run.err;
  }
  {
    const auto run = kiln_send({"--confine=best-effort"});
    EXPECT_EQ(run.status, client::ExitStatus::exited(0)) << run.err;
    EXPECT_NE(run.err.find("kiln-launch: confinement skipped: Landlock"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(confined_status), std::string::npos) << run.err;
  }
}

}  // namespace
#endif  // __linux__
