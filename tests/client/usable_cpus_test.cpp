// The default number of workers: the processors this process may use. The
// parsing of the cgroup files is checked on every platform with made-up
// files; the affinity mask, on Linux, with a pool and with kiln-send started
// from a thread that may run on fewer processors than the machine has.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_limit.hpp"
#include "pictor_kiln/usable_cpus.hpp"
#include "pictor_kiln/worker_pool.hpp"

#ifdef __linux__
#include "child_process.hpp"
#include "programs.hpp"
#endif

namespace {

using pictor_kiln::detail::cgroup_cpu_limit;
using pictor_kiln::detail::cgroup_v2_path;
using pictor_kiln::detail::cpus_of_cpu_max;

TEST(CpuLimit, CpuMaxQuotaIsRoundedUpToWholeProcessors) {
  const struct {
    const char* text;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"1 100000", 1},
      {"100000 100000", 1},
      {"6400000 100000\n", 64},
      {"18446744073709551615 1", 18446744073709551615u},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"200000", std::nullopt},
      {"0 100000", std::nullopt},
      {"200000 0", std::nullopt},
      {"-200000 100000", std::nullopt},
      {"200000 100000 7", std::nullopt},
      {"2e5 1e5", std::nullopt},
      {"18446744073709551616 100000", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
  }
}

TEST(CpuLimit, CgroupPathIsTheVersion2Line) {
  const struct {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"0::/\n", "/"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      // A hybrid host: version 1 hierarchies first, and the unified one.
      {"12:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/docker/abc\n", "/docker/abc"},
      {"0::/a", "/a"},
      // Version 1 only, nothing, garbage, and a cgroup outside the namespace.
      {"4:cpu,cpuacct:/docker/abc\n", std::nullopt},
      {"", std::nullopt},
      {"0::\n", std::nullopt},
      {"garbage", std::nullopt},
      {"0::/../../system.slice\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgroup_v2_path(c.text), c.path) << '"' << c.text << '"';
  }
}

// A made-up /proc/self/cgroup and cgroup hierarchy in a folder of the test's own.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("kiln-cgroups-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "fs");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::optional<std::size_t> limit() {
    return cgroup_cpu_limit((root_ / "proc-self-cgroup").string(), (root_ / "fs").string());
  }

  std::filesystem::path root_;
};

TEST_F(CgroupTree, LowestQuotaOnTheWayUpHolds) {
  write("proc-self-cgroup", "0::/outer/middle/inner\n");
  write("fs/outer/cpu.max", "300000 100000\n");
  write("fs/outer/middle/cpu.max", "max 100000\n");
  write("fs/outer/middle/inner/cpu.max", "500000 100000\n");
  EXPECT_EQ(limit(), 3u);
  write("fs/outer/middle/inner/cpu.max", "150000 100000\n");
  EXPECT_EQ(limit(), 2u);
  // The top of a container's namespace is where its own quota is.
  write("proc-self-cgroup", "0::/\n");
  write("fs/cpu.max", "100000 100000\n");
  EXPECT_EQ(limit(), 1u);
}

TEST_F(CgroupTree, NoQuotaAnywhereIsNoLimit) {
  EXPECT_EQ(limit(), std::nullopt);  // no /proc/self/cgroup
  write("proc-self-cgroup", "0::/a/b\n");
  EXPECT_EQ(limit(), std::nullopt);  // no cpu.max files (no cpu controller)
  write("fs/a/cpu.max", "max 100000\n");
  write("fs/a/b/cpu.max", "nonsense\n");
  EXPECT_EQ(limit(), std::nullopt);
}

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheMachineHas) {
  const std::size_t usable = pictor_kiln::usable_cpu_count();
  EXPECT_GE(usable, 1u);
  if (const unsigned hardware = std::thread::hardware_concurrency(); hardware > 0) {
    EXPECT_LE(usable, hardware);
  }
}

#ifdef __linux__

// The first `count` processors this thread may run on, or nothing when it
// may run on fewer.
std::optional<cpu_set_t> first_allowed_cpus(std::size_t count) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (taken < count) return std::nullopt;
  return chosen;
}

// Runs `body` on a thread that may run on `cpus` only; the processes it
// starts inherit that.
template <typename Body>
void on_cpus(const cpu_set_t& cpus, Body body) {
  std::thread thread([&] {
    ASSERT_EQ(::sched_setaffinity(0, sizeof cpus, &cpus), 0);
    body();
  });
  thread.join();
}

// What a process may use on `count` processors of this machine: fewer when
// a cgroup quota says so.
std::size_t expected_on(std::size_t count) {
  const auto quota = cgroup_cpu_limit("/proc/self/cgroup", "/sys/fs/cgroup");
  return quota ? std::min(count, *quota) : count;
}

// One processor, and two where the machine has them.
std::vector<std::size_t> processor_counts() {
  std::vector<std::size_t> counts{1};
  if (first_allowed_cpus(2)) counts.push_back(2);
  return counts;
}

TEST(UsableCpus, PoolOfDefaultSizeRunsOneWorkerPerAllowedProcessor) {
  for (const std::size_t count : processor_counts()) {
    SCOPED_TRACE(count);
    on_cpus(*first_allowed_cpus(count), [&] {
      EXPECT_EQ(pictor_kiln::usable_cpu_count(), expected_on(count));
      pictor_kiln::PoolOptions options;
      options.command = {client_test::fake_worker_program()};
      pictor_kiln::WorkerPool pool(options);
      EXPECT_EQ(pool.size(), expected_on(count));
    });
  }
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

TEST(UsableCpus, KilnSendStartsOneWorkerPerAllowedProcessor) {
  using pictor_kiln::detail::ChildProcess;
  using pictor_kiln::detail::ChildStream;
  using pictor_kiln::detail::Deadline;
  using pictor_kiln::detail::IoOutcome;
  const std::string waiting = "[pictor-kiln] Waiting for a request....\n";
  for (const std::size_t count : processor_counts()) {
    SCOPED_TRACE(count);
    const std::size_t expected = expected_on(count);
    std::string err;
    on_cpus(*first_allowed_cpus(count), [&] {
      // Requests from standard input, which stays open until every worker
      // expected has said it waits: a slot not started by the end never
      // starts, so a short wait could not tell too many from enough. One
      // request first: kiln-send starts its workers with the first request.
      auto spawned = ChildProcess::spawn(client_test::kiln_send_program(),
                                         {"--worker", client_test::fake_worker_program()});
      ASSERT_TRUE(spawned) << spawned.error();
      ChildProcess child = std::move(spawned).value();
      const std::string request = "{\"url\": \"x\"}\n";
      ASSERT_EQ(child.write(request).count, request.size());
      const Deadline deadline = Deadline::after(std::chrono::seconds(20));
      bool input_open = true;
      bool err_open = true;
      while (err_open && !deadline.passed()) {
        const auto waited = child.wait({.error = true}, nullptr, deadline.when());
        ASSERT_EQ(waited.error, 0);
        if (!waited.ready.error) continue;
        const IoOutcome got = child.read(ChildStream::Error, err);
        if (got.state == IoOutcome::State::Failed || got.at_end()) err_open = false;
        // The worker that took the request waits twice.
        if (input_open && count_of(err, waiting) >= expected + 1) {
          child.close_stdin();
          input_open = false;
        }
      }
      ASSERT_TRUE(child.reap_by(deadline)) << err;
      EXPECT_EQ(*child.exit_status(), pictor_kiln::ExitStatus::exited(0)) << err;
    });
    // Each worker that ran said it waited once, and the one that answered once more.
    EXPECT_EQ(count_of(err, waiting), expected + 1) << err;
  }
}

#endif  // __linux__

}  // namespace
