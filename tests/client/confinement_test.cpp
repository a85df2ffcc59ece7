// Confined workers: the fake worker's probe tries each way out (network,
// files, other processes, privileges, limits) and logs what it was allowed;
// confined, each is denied and the worker still serves, while a control run
// without confinement shows that the probe does reach each of them. Run as
// the test's own user and, from a child that becomes "nobody", as an
// unprivileged one. Then the strict and best-effort answers to a layer that
// cannot be applied (named in the worker's first log line and in the pool's
// statistics), the private temporary folder's life, and the memory limit
// named in a dead worker's error.
#include <gtest/gtest.h>

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A pool of one echoing fake worker, after one request: what went wrong (empty
// when the request was answered), its statistics then, and, once it has
// ended, its worker's log and its start events' messages.
struct PoolRun {
  std::string failure;
  bool start_failed = false;
  client::PoolStats stats;
  std::vector<std::string> lines;
  std::vector<std::string> start_messages;
};

PoolRun run_pool(const Confinement& confinement) {
  PoolRun run;
  std::mutex mutex;
  client::PoolOptions options;
  options.command = {client_test::fake_worker_program(), "echo"};
  options.workers = 1;
  options.retries = 0;
  options.confinement = confinement;
  options.on_log_line = [&](std::size_t, std::string_view line) {
    const std::lock_guard lock(mutex);
    run.lines.emplace_back(line);
  };
  options.on_event = [&](const client::PoolEvent& event) {
    const std::lock_guard lock(mutex);
    if (event.kind == client::PoolEvent::Kind::WorkerStarted) {
      run.start_messages.push_back(event.message);
    }
  };
  {
    client::WorkerPool pool(options);
    auto outcome = pool.submit_body("hello", 20s).get();
    if (!outcome) {
      run.failure = outcome.error().text();
      run.start_failed = outcome.error().kind == WorkerErrorKind::StartFailed;
    }
    run.stats = pool.stats();
  }
  return run;
}

// The layers the best-effort log line names, in its order: "kiln-launch:
// confinement skipped: a (why); b, c (why)" gives a, b, c.
std::vector<std::string> layers_in_line(const std::string& line) {
  static constexpr std::string_view kPrefix = "kiln-launch: confinement skipped: ";
  std::vector<std::string> layers;
  if (line.rfind(kPrefix, 0) != 0) return layers;
  std::string_view rest = std::string_view(line).substr(kPrefix.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(",(");
    if (end == std::string_view::npos) break;
    std::string_view layer = rest.substr(0, end);
    while (layer.ends_with(' ')) layer.remove_suffix(1);
    layers.emplace_back(layer);
    if (rest[end] == ',') {
      rest.remove_prefix(end + 2);
    } else {
      const std::size_t next = rest.find("); ", end);
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 3);
    }
  }
  return layers;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Runs `test` in a forked child of this (single-threaded) test process and
// returns what it found wrong; for what must not touch the test process
// itself, such as a system call filter or another user.
std::string in_forked_child(const std::function<std::string()>& test) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(report[0]);
    const std::string wrong = test();
    (void)!::write(report[1], wrong.data(), wrong.size());
    ::_exit(wrong.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string wrong;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) wrong.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return wrong + "waitpid failed";
  if (wrong.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return "the child ended with status " + std::to_string(status);
  }
  return wrong;
}

// As a container's system call policy may: unshare() fails with EPERM in
// this process and all it starts. Only a confined worker's child, trying to
// make its network namespace, finds that out.
std::string refuse_unshare() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    return std::string("cannot install the filter: ") + std::strerror(errno);
  }
  return "";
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
  // One thread here (the test's), so the child may carry on as a program.
  const std::string wrong = in_forked_child([nobody]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      return std::string("cannot become nobody: ") + std::strerror(errno);
    }
    if (::access(client_test::fake_worker_program().c_str(), X_OK) != 0) {
      // A build tree under a folder only root may enter (/root): no
      // worker there can be started by nobody, confined or not.
      return std::string(kSkipped) + client_test::fake_worker_program() + ": " +
             std::strerror(errno);
    }
    // As a program started by nobody would be: changing user made this
    // process undumpable, which would keep even the control run out of
    // its sibling and of its /proc.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const Targets targets;
    const ProbeRun confined = run_probe(targets, strictest(true));
    const ProbeRun control = run_probe(targets, Confinement{});
    std::string found = targets.problem();
    const std::string confined_wrong = check_probe(confined, true, true);
    const std::string control_wrong = check_probe(control, false, false);
    if (!confined_wrong.empty()) found += "confined:\n" + confined_wrong + lines_of(confined);
    if (!control_wrong.empty()) found += "control:\n" + control_wrong + lines_of(control);
    return found;
  });
  if (wrong.starts_with(kSkipped)) GTEST_SKIP() << "nobody cannot start " << wrong;
  EXPECT_EQ(wrong, "");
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
  const char* layer;    // its name there and in the pool's statistics
};

void PrintTo(const MissingLayer& layer, std::ostream* out) {
  *out << layer.name;
}

// Each case runs with its layer taken away: the launcher's switch set, or as
// root for the process cap (skipped otherwise).
class ConfinementMissingLayer : public ::testing::TestWithParam<MissingLayer> {
 protected:
  void SetUp() override {
    const MissingLayer& layer = GetParam();
    if (layer.cap_processes && ::geteuid() != 0) GTEST_SKIP() << "root's case only";
    if (layer.switch_variable != nullptr) disabled_.emplace(layer.switch_variable, "1");
  }

 private:
  const LeakCheckOff no_leak_check_;
  std::optional<client_test::ScopedVariable> disabled_;
};

TEST_P(ConfinementMissingLayer, StrictRefusesTheStartAndBestEffortSaysWhatItSkipped) {
  const MissingLayer& layer = GetParam();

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

// A best-effort pool serves, and its statistics name what its worker's first
// log line names: this layer, and whatever else this system lacks.
TEST_P(ConfinementMissingLayer, ABestEffortPoolServesAndItsStatisticsNameTheLayer) {
  const MissingLayer& layer = GetParam();
  Confinement confinement;
  confinement.mode = Confinement::Mode::BestEffort;
  if (layer.cap_processes) confinement.max_processes = 8;

  const PoolRun run = run_pool(confinement);
  EXPECT_EQ(run.failure, "");
  const std::vector<std::string>& skipped = run.stats.confinement_skipped;
  EXPECT_NE(std::find(skipped.begin(), skipped.end(), layer.layer), skipped.end())
      << joined(skipped);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(skipped, layers_in_line(run.lines.front())) << run.lines.front();
  EXPECT_EQ(run.start_messages,
            std::vector<std::string>{"confinement skipped: " + joined(skipped)});
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ConfinementMissingLayer,
    ::testing::Values(MissingLayer{"Landlock", "KILN_TEST_DISABLE_LANDLOCK", false,
                                   "Landlock is not available in this kernel", "Landlock (",
                                   "Landlock"},
                      MissingLayer{"NetworkNamespace", "KILN_TEST_DISABLE_NETWORK_NAMESPACE", false,
                                   "no network namespace can be made here", "network namespace (",
                                   "network namespace"},
                      MissingLayer{"ProcessCapForRoot", nullptr, true,
                                   "max_processes cannot hold for a worker started by root",
                                   "max_processes (RLIMIT_NPROC does not apply to root)",
                                   "max_processes"}),
    [](const auto& test) { return std::string(test.param.name); });

// Nothing skipped, nothing named: a strict pool (which starts only with
// every layer) and an unconfined one.
TEST(Confinement, APoolThatSkippedNothingNamesNothing) {
  const LeakCheckOff no_leak_check;
  for (const Confinement::Mode mode : {Confinement::Mode::Strict, Confinement::Mode::Off}) {
    Confinement confinement;
    confinement.mode = mode;
    const PoolRun run = run_pool(confinement);
    if (run.start_failed && mode == Confinement::Mode::Strict) {
      GTEST_SKIP() << "this system cannot confine strictly: " << run.failure;
    }
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.stats.workers_started, 1u);
    EXPECT_EQ(joined(run.stats.confinement_skipped), "");
    EXPECT_EQ(run.start_messages, std::vector<std::string>{""});
  }
}

// A namespace the worker's child cannot make, which the parent could not
// foresee: a strict start fails naming it; a best-effort one serves without
// it and the child's report brings it into the pool's statistics, as its
// log line names it.
TEST(Confinement, ANamespaceOnlyTheChildFindsMissingReachesTheStatistics) {
  const LeakCheckOff no_leak_check;
  const std::string found = in_forked_child([]() -> std::string {
    if (std::string failed = refuse_unshare(); !failed.empty()) return failed;
    std::string wrong;
    Confinement confinement;
    confinement.mode = Confinement::Mode::Strict;
    const PoolRun strict = run_pool(confinement);
    if (strict.failure.find("no network namespace could be made: unshare") == std::string::npos) {
      wrong += "strict: " + strict.failure + "\n";
    }
    if (!strict.stats.confinement_skipped.empty()) {
      wrong += "strict skipped: " + joined(strict.stats.confinement_skipped) + "\n";
    }
    confinement.mode = Confinement::Mode::BestEffort;
    const PoolRun run = run_pool(confinement);
    const std::vector<std::string>& skipped = run.stats.confinement_skipped;
    if (!run.failure.empty()) wrong += "best effort: " + run.failure + "\n";
    if (std::find(skipped.begin(), skipped.end(), "network namespace") == skipped.end()) {
      wrong += "skipped: [" + joined(skipped) + "]\n";
    }
    const std::string first_line = run.lines.empty() ? "" : run.lines.front();
    if (first_line.find("network namespace (socket() is still refused for all but AF_UNIX)") ==
            std::string::npos ||
        layers_in_line(first_line) != skipped) {
      wrong += "first log line: " + first_line + "\n";
    }
    return wrong;
  });
  EXPECT_EQ(found, "");
}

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
// missing worker does (status 3), or is named in best effort, in the log and
// in --stats.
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
    const auto run =
        kiln_send({"--confine", "--max-open-files=64", "--max-file-size=1M", "--stats"});
    EXPECT_EQ(run.status, client::ExitStatus::exited(0)) << run.err;
    EXPECT_NE(run.err.find(confined_status), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(R"("workers_recycled":0,"confinement_skipped":[],)"), std::string::npos)
        << run.err;
  }
  const client_test::ScopedVariable no_landlock("KILN_TEST_DISABLE_LANDLOCK", "1");
  {
    const auto run = kiln_send({"--confine"});
    EXPECT_EQ(run.status, client::ExitStatus::exited(3)) << run.err;
    EXPECT_NE(run.err.find("Landlock is not available in this kernel"), std::string::npos)
        << run.err;
  }
  {
    const auto run = kiln_send({"--confine=best-effort", "--stats"});
    EXPECT_EQ(run.status, client::ExitStatus::exited(0)) << run.err;
    EXPECT_NE(run.err.find("kiln-launch: confinement skipped: Landlock"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(R"("confinement_skipped":["Landlock"],)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(confined_status), std::string::npos) << run.err;
  }
}

}  // namespace
#endif  // __linux__

#ifdef _WIN32
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/worker_pool.hpp"
#include "programs.hpp"

namespace {

using namespace std::chrono_literals;

// Windows has none of the layers: a strict pool's start is refused, and a
// best-effort one serves without them and names each, as on Linux, with the
// limit the job cannot carry.
TEST(Confinement, OnWindowsBestEffortNamesEveryLayerItWentWithout) {
  pictor_kiln::PoolOptions options;
  options.command = {client_test::fake_worker_program(), "echo"};
  options.workers = 1;
  options.retries = 0;
  options.confinement.mode = pictor_kiln::Confinement::Mode::Strict;
  {
    pictor_kiln::WorkerPool pool(options);
    auto outcome = pool.submit_body("hello", 20s).get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, pictor_kiln::WorkerErrorKind::StartFailed);
    EXPECT_TRUE(pool.stats().confinement_skipped.empty());
  }
  options.confinement.mode = pictor_kiln::Confinement::Mode::BestEffort;
  options.confinement.max_open_files = 64;
  std::mutex mutex;
  std::vector<std::string> lines;
  options.on_log_line = [&](std::size_t, std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  {
    pictor_kiln::WorkerPool pool(options);
    auto outcome = pool.submit_body("hello", 20s).get();
    EXPECT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(pool.stats().confinement_skipped,
              (std::vector<std::string>{"network namespace", "Landlock", "Landlock scoping",
                                        "capabilities", "system call filter", "max_open_files"}));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "kiln-launch: confinement skipped: network namespace, Landlock, Landlock scoping, "
            "capabilities, system call filter, max_open_files (not available on Windows)");
}

}  // namespace
#endif  // _WIN32
