// kiln-send when its own world goes wrong: its output cannot be written, its
// standard streams are closed, its file limit is low, it is told to stop, a
// request is poisonous. On POSIX, where these are the shell's and the
// system's doing; Windows keeps its workers in a job object instead.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "processes.hpp"
#include "programs.hpp"
#include "run_program.hpp"

namespace {

using client_test::children_of;
using client_test::fake_worker_program;
using client_test::kiln_send_program;
using client_test::ProgramRun;
using client_test::run_program;
using client_test::worker_program;
using pictor_kiln::ExitStatus;
using pictor_kiln::detail::ChildProcess;
using pictor_kiln::detail::ChildStream;
using pictor_kiln::detail::Clock;
using pictor_kiln::detail::IoOutcome;

const std::string kReplyLine = R"({"report":{"item":{"payload":""},"payload":""}})"
                               "\n";

// Runs `script` in /bin/sh, where "$K" is kiln-send, "$W" the worker and
// "$F" the fake worker.
ProgramRun shell(const std::string& script, std::string_view input = {}) {
  return run_program("/bin/sh",
                     {"-c", "K=\"$1\" W=\"$2\" F=\"$3\"; " + script, "sh", kiln_send_program(),
                      worker_program(), fake_worker_program()},
                     input);
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KilnSendFailure, ReplyThatCannotBeWrittenIsAFailure) {
  struct Case {
    std::string script;
    std::string complaint;
  };
  const Case cases[] = {
      {R"("$K" --worker "$W" '{"url":"a"}' >/dev/full)",
       "kiln-send: cannot write the replies to standard output: No space left on device"},
      // Many replies: the failure comes from a write in the middle of the run.
      {R"(seq 3000 | sed 's/.*/{}/' | "$K" --worker "$W" --quiet >/dev/full)",
       "kiln-send: cannot write the replies to standard output: No space left on device"},
      {R"("$K" --worker "$W" '{"url":"a"}' >&-)", "kiln-send: standard output is closed"},
      // The reader goes away: no SIGPIPE, a failed write like the others.
      {R"(((sleep 1; echo '{}') | "$K" --worker "$W" -q; echo "status $?" >&2) | true; exit 4)",
       "kiln-send: cannot write the replies to standard output: Broken pipe\nstatus 4"},
      {R"("$K" --version >/dev/full)", "kiln-send: cannot write to standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramRun run = shell(c.script);
    EXPECT_EQ(run.status, ExitStatus::exited(4)) << run.err;
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
  }
}

// A file that reaches the limit of file size (ulimit -f, RLIMIT_FSIZE, set
// by the shell before it starts kiln-send) is a failed write like a full
// disk, not a silent death by SIGXFSZ.
TEST(KilnSendFailure, FileSizeLimitIsAFailedWriteNotASignal) {
  const ProgramRun run = shell(R"(out=$(mktemp); trap 'rm -f "$out"' EXIT
seq 3000 | sed 's/.*/{}/' | (ulimit -f 16; exec "$K" --worker "$W" --quiet >"$out")
echo "status $?")");
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.out, "status 4\n");
  EXPECT_NE(run.err.find("kiln-send: cannot write the replies to standard output: File too large"),
            std::string::npos)
      << run.err;
}

// kiln-send ignores SIGXFSZ for its own writes; its workers start with it at
// its default, as the shell would have started them.
TEST(KilnSendFailure, WorkersStartWithFileSizeSignalAtItsDefault) {
  const ProgramRun run = shell(R"(dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT; ulimit -f 16
"$K" -j 1 --command "sh -c 'head -c 100000 /dev/zero >$dir/big; echo \"head: \$?\" >&2; exec \"\$0\"' $W" '{}')");
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.out, kReplyLine);
  EXPECT_NE(run.err.find("head: " + std::to_string(128 + SIGXFSZ) + "\n"), std::string::npos)
      << run.err;
}

TEST(KilnSendFailure, ClosedStandardStreamsAtStartAreNoPlaceForItsPipes) {
  struct Case {
    std::string script;
    int status;
    std::string out;
  };
  const Case cases[] = {
      // Log lines would have gone into a pipe that took fd 2.
      {R"("$K" --worker "$W" '{}' '{}' 2>&-)", 0, kReplyLine + kReplyLine},
      {R"("$K" --worker "$W" '{}' <&- 2>&-)", 0, kReplyLine},
      // Standard input closed is an empty one.
      {R"("$K" --worker "$W" <&-)", 0, ""},
      {R"("$K" --worker "$W" '{}' <&- >&- 2>&-; echo "status $?")", 0, "status 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramRun run = shell(c.script);
    EXPECT_EQ(run.status, ExitStatus::exited(c.status)) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(KilnSendFailure, FileLimitSaysHowManyWorkersFit) {
  struct Case {
    std::string script;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {R"(ulimit -n 100; "$K" --worker "$W" --workers 50 '{}')", 2,
       "50 workers need up to 10 open files each and kiln-send keeps 16 of its own; it may open "
       "100 (ulimit -n): at most 8 fit. Ask for fewer with --workers"},
      {R"(ulimit -n 1024; "$K" --worker "$W" --workers 1000 '{}')", 2, "at most 100 fit"},
      {R"(ulimit -n 20; "$K" --worker "$W" --workers 1 '{}')", 2,
       "1 worker needs up to 10 open files and kiln-send keeps 16 of its own; it may open 20 "
       "(ulimit -n): no worker fits. Raise the limit (ulimit -n)."},
      // A soft limit below the hard one is raised as far as needed.
      {R"(ulimit -Hn 400; ulimit -Sn 40; "$K" --worker "$W" --workers 30 --quiet '{}' '{}')", 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramRun run = shell(c.script);
    EXPECT_EQ(run.status, ExitStatus::exited(c.status)) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.out, kReplyLine + kReplyLine);
    }
  }
}

// kiln-send with a worker that hangs on its request, once the worker has
// the request.
struct HungRun {
  ChildProcess kiln_send;
  std::string err;
};

// kiln-send starts with the termination signals at their defaults, except
// `ignored` (if not 0), whatever this test was started with: a child keeps
// the signals its parent ignores, and a test run in the background of a
// shell without job control ignores SIGINT.
HungRun start_with_hung_worker(const std::string& mode, int ignored = 0) {
  const int termination_signals[] = {SIGTERM, SIGINT, SIGHUP};
  sighandler_t previous[3];
  for (int i = 0; i < 3; ++i) {
    const int signal_number = termination_signals[i];
    previous[i] = ::signal(signal_number, signal_number == ignored ? SIG_IGN : SIG_DFL);
  }
  ::setenv("KILN_FAKE_MODE", mode.c_str(), 1);
  auto spawned = ChildProcess::spawn(
      kiln_send_program(),
      {"--worker", fake_worker_program(), "--timeout", "60", "{\"url\": \"hang\"}"});
  ::unsetenv("KILN_FAKE_MODE");
  for (int i = 0; i < 3; ++i) ::signal(termination_signals[i], previous[i]);
  if (!spawned) throw std::runtime_error(spawned.error());
  HungRun run{std::move(spawned).value(), {}};
  run.kiln_send.close_stdin();
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (run.err.find("Handling request") == std::string::npos && Clock::now() < until) {
    run.kiln_send.wait({.error = true}, nullptr, until);
    const auto got = run.kiln_send.read(ChildStream::Error, run.err);
    if (got.at_end()) break;
  }
  return run;
}

pid_t logged_child(const std::string& err) {
  const std::string prefix = "[pictor-kiln] child ";
  const std::size_t at = err.find(prefix);
  return at == std::string::npos ? 0
                                 : static_cast<pid_t>(std::stoi(err.substr(at + prefix.size())));
}

TEST(KilnSendFailure, TerminationSignalEndsTheWorkersAndWhatTheyStarted) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    HungRun run = start_with_hung_worker("spawn-child");
    ASSERT_NE(run.err.find("Handling request"), std::string::npos) << run.err;
    const pid_t grandchild = logged_child(run.err);
    ASSERT_GT(grandchild, 0) << run.err;
    const std::vector<pid_t> workers = children_of(run.kiln_send.pid());
    ASSERT_EQ(workers.size(), 1u);

    ASSERT_EQ(::kill(run.kiln_send.pid(), signal_number), 0);
    const auto& status =
        run.kiln_send.reap_by(pictor_kiln::detail::Deadline::after(std::chrono::seconds(5)));
    ASSERT_TRUE(status.has_value());
    // What it said last, should the status be wrong.
    for (auto got = run.kiln_send.read(ChildStream::Error, run.err);
         got.state == IoOutcome::State::Moved && got.count > 0;
         got = run.kiln_send.read(ChildStream::Error, run.err)) {
    }
    EXPECT_EQ(*status, ExitStatus::exited(128 + signal_number)) << run.err;
    // Reaped by kiln-send before it ended: not even a zombie is left.
    EXPECT_TRUE(client_test::no_trace_within(workers.front(), std::chrono::seconds(1)));
    EXPECT_TRUE(client_test::gone_within(grandchild, std::chrono::seconds(1)));
  }
}

// As under nohup: a hangup kiln-send was started ignoring is not meant for
// it, and it serves on; a later SIGTERM still ends it.
TEST(KilnSendFailure, HangupIgnoredAtStartStaysIgnored) {
  HungRun run = start_with_hung_worker("echo", SIGHUP);
  ASSERT_NE(run.err.find("Handling request"), std::string::npos) << run.err;
  const std::vector<pid_t> workers = children_of(run.kiln_send.pid());
  ASSERT_EQ(workers.size(), 1u);

  ASSERT_EQ(::kill(run.kiln_send.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(run.kiln_send.has_ended());
  EXPECT_TRUE(client_test::running(workers.front()));

  ASSERT_EQ(::kill(run.kiln_send.pid(), SIGTERM), 0);
  const auto& status =
      run.kiln_send.reap_by(pictor_kiln::detail::Deadline::after(std::chrono::seconds(5)));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(128 + SIGTERM));
}

TEST(KilnSendFailure, WorkerDiesWithAKilledKilnSend) {
  HungRun run = start_with_hung_worker("echo");
  ASSERT_NE(run.err.find("Handling request"), std::string::npos) << run.err;
  const std::vector<pid_t> workers = children_of(run.kiln_send.pid());
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(run.kiln_send.kill_and_reap(), ExitStatus::killed_by(SIGKILL));
  EXPECT_TRUE(client_test::gone_within(workers.front(), std::chrono::seconds(1)));
}

// Requests with "url": "n<i>"; the fake worker echoes each request's body,
// so every reply names its request.
std::string numbered_lines(int from, int to) {
  std::string lines;
  for (int i = from; i <= to; ++i) lines += "{\"url\": \"n" + std::to_string(i) + "\"}\n";
  return lines;
}

// The echoed reply to the request of numbered_lines(i, i): the body (field
// 1, url) in base64, as JSON shows bytes.
std::string echo_reply(int i) {
  const std::string url = "n" + std::to_string(i);
  const std::string body = "\x0A" + std::string(1, static_cast<char>(url.size())) + url;
  const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t at = 0; at < body.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, body.size() - at);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<unsigned char>(body[at + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k)
      encoded += k <= n ? digits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return R"({"notice":{"payload":")" + encoded + "\"}}";
}

TEST(KilnSendFailure, PoisonousRequestAndBadLineGetErrorObjectsInTheirPlaces) {
  const std::string input = numbered_lines(1, 100) + "{\"url\": \"die\"}\n" +
                            numbered_lines(102, 150) + "{\"url\": }\n" + numbered_lines(152, 200);
  const ProgramRun run =
      shell(R"(KILN_FAKE_MODE=echo "$K" --worker "$F" --workers 4 --retries 1)", input);
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 200u) << run.out;
  for (int i = 1; i <= 200; ++i) {
    if (i == 101 || i == 151) continue;
    EXPECT_EQ(lines[i - 1], echo_reply(i));
  }
  const std::string& died = lines[100];
  EXPECT_TRUE(died.starts_with(R"({"error":{"request":101,"line":101,"kind":"Exited","message":")"))
      << died;
  EXPECT_NE(died.find(R"(,"signal":9,"log":[)"), std::string::npos) << died;
  EXPECT_NE(died.find(R"("[pictor-kiln] Handling request of )"), std::string::npos) << died;
  EXPECT_TRUE(lines[150].starts_with(
      R"({"error":{"request":151,"line":151,"kind":"InvalidRequest","message":")"))
      << lines[150];
  EXPECT_EQ(count(run.out, "\"error\""), 2u);
  EXPECT_NE(run.err.find("kiln-send: request 101 (line 101): the worker ended before replying"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("kiln-send: request 151 (line 151): not a valid request, not sent"),
            std::string::npos)
      << run.err;
}

TEST(KilnSendFailure, FailFastStopsAtTheFirstFailure) {
  struct Case {
    std::string bad_line;
    int status;
    std::string complaint;
  };
  const Case cases[] = {
      {"{\"url\": \"die\"}\n", 1,
       "kiln-send: request 4 (line 4): the worker ended before replying"},
      {"{\"url\": }\n", 2, "kiln-send: request 4 (line 4): not a valid request, not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_line);
    const ProgramRun run =
        shell(R"(KILN_FAKE_MODE=echo "$K" --worker "$F" --workers 2 --fail-fast)",
              numbered_lines(1, 3) + c.bad_line + numbered_lines(5, 50));
    EXPECT_EQ(run.status, ExitStatus::exited(c.status)) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[2], echo_reply(3));
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("n50"), std::string::npos) << run.err;
  }
}

TEST(KilnSendFailure, QuietDropsTheWorkersLogLines) {
  const ProgramRun run = shell(R"("$K" --worker "$W" --quiet -)", "{}\n{}\n");
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.out, kReplyLine + kReplyLine);
  EXPECT_EQ(run.err, "");
}

// --command starts each worker through a wrapper: here one that leaves a
// mark for each worker started. Without any request, none is.
TEST(KilnSendFailure, CommandRunsTheWorkerThroughAWrapperAndOnlyForRequests) {
  struct Case {
    std::string arguments;
    std::string input;
    std::string out;
  };
  const std::string started = R"(--command "sh -c 'echo started >>$dir/marks; exec \"\$0\"' $W")";
  const Case cases[] = {
      {started + " -j 2", "", "status 0\n"},
      {started + " -j 2 -", "\n  \n", "status 0\n"},
      {started + " -j 1", "{}\n{}\n", kReplyLine + kReplyLine + "status 0\nstarted\n"},
      {started + " '{}'", "", kReplyLine + "status 0\nstarted\n"},
      // A variable for the worker, set by env: the fake worker echoes.
      {R"(--command "env KILN_FAKE_MODE=echo $F")", "{\"url\": \"n7\"}\n",
       echo_reply(7) + "\nstatus 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = shell(R"(dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
"$K" )" + c.arguments + R"( --quiet; echo "status $?"
cat "$dir/marks" 2>/dev/null; true)",
                                 c.input);
    EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
    EXPECT_EQ(run.out, c.out) << run.err;
  }
}

// The line a worker writes when its input ends is not shown when kiln-send
// or the pool closed the input on purpose; written by a worker before it
// fails, it is.
TEST(KilnSendFailure, EndOfInputLineShowsOnlyWhenItIsNews) {
  const std::string report = "Error: IO(Kind(UnexpectedEof))\n";
  const ProgramRun run =
      shell(R"(KILN_FAKE_MODE=echo "$K" --worker "$F" -j 1 --retries 0)",
            numbered_lines(1, 2) + "{\"url\": \"last-word\"}\n" + numbered_lines(4, 5));
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.err;
  EXPECT_EQ(lines_of(run.out).size(), 5u) << run.out;
  // The dying worker's, with the lines around it; not the one the last
  // worker wrote at the end.
  EXPECT_EQ(count(run.err, report), 1u) << run.err;
  EXPECT_NE(run.err.find("Handling request of 11 bytes\n" + report), std::string::npos) << run.err;

  const ProgramRun clean = shell(R"("$K" --worker "$W" -j 3)", numbered_lines(1, 30));
  EXPECT_EQ(clean.status, ExitStatus::exited(0)) << clean.err;
  EXPECT_EQ(count(clean.err, "Handling request"), 30u) << clean.err;
  EXPECT_EQ(count(clean.err, report), 0u) << clean.err;

  // Nor when the pool closed it to replace a worker that served its number
  // of requests.
  const ProgramRun recycled =
      shell(R"("$K" --worker "$W" -j 2 --max-requests-per-worker 3)", numbered_lines(1, 20));
  EXPECT_EQ(recycled.status, ExitStatus::exited(0)) << recycled.err;
  EXPECT_EQ(count(recycled.err, "Handling request"), 20u) << recycled.err;
  EXPECT_GE(count(recycled.err, "Started...."), 7u) << recycled.err;
  EXPECT_EQ(count(recycled.err, report), 0u) << recycled.err;
}

// The number after "name": in a line of JSON, or -1.
double json_number(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  return at == std::string::npos ? -1 : std::stod(json.substr(at + key.size()));
}

// --stats: one line of JSON at the end of standard error, whose counts are
// the run's.
TEST(KilnSendFailure, StatsSayWhatTheRunDid) {
  const ProgramRun run =
      shell(R"(KILN_FAKE_MODE=echo "$K" --worker "$F" -j 2 --retries 0 -q --stats)",
            numbered_lines(1, 10) + "{\"url\": \"die\"}\n" + numbered_lines(12, 30));
  EXPECT_EQ(run.status, ExitStatus::exited(1)) << run.err;
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_FALSE(lines.empty());
  const std::string& stats = lines.back();
  EXPECT_TRUE(stats.starts_with(R"({"queued":0,"held":0,"answered":29,"failed":{"StartFailed":0,)"))
      << stats;
  EXPECT_NE(stats.find(R"("Exited":1,)"), std::string::npos) << stats;
  // The first of each of the two slots, and any that replaced one.
  EXPECT_EQ(json_number(stats, "workers_started"), 2 + json_number(stats, "workers_restarted"))
      << stats;
  EXPECT_NE(stats.find(R"("workers_alive":0,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("service_time":{"p50_us":)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"(,"samples":29},"elapsed_seconds":)"), std::string::npos) << stats;
  const double elapsed = json_number(stats, "elapsed_seconds");
  const double rate = json_number(stats, "requests_per_second");
  EXPECT_GT(elapsed, 0) << stats;
  // The seconds are written to the millisecond: on a quick run that
  // rounding is most of the difference.
  EXPECT_NEAR(rate * elapsed, 29, 0.5 + rate * 0.0005) << stats;
  EXPECT_TRUE(stats.ends_with("}")) << stats;

  const ProgramRun none = shell(R"("$K" --worker "$W" --stats </dev/null)");
  EXPECT_EQ(none.status, ExitStatus::exited(0)) << none.err;
  EXPECT_TRUE(none.err.starts_with(R"({"queued":0,"held":0,"answered":0,)")) << none.err;
  EXPECT_NE(none.err.find(R"("workers_started":0,)"), std::string::npos) << none.err;
  EXPECT_EQ(lines_of(none.err).size(), 1u) << none.err;
}

TEST(KilnSendFailure, ProgressLineOnlyOnATerminal) {
  // script(1) gives kiln-send a terminal; what it shows comes on script's
  // standard output. Elsewhere standard error is a pipe: QuietDropsTheWorkersLogLines.
  // Ten requests of 100 ms each on one worker: the run lasts long enough for
  // a line however quick the machine.
  const ProgramRun run = shell(
      R"(export K F KILN_FAKE_MODE=echo; script -qec 'yes "{\"url\": \"slow\"}" | head -n 10 | "$K" --worker "$F" -j 1 -q >/dev/null' /dev/null)");
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_TRUE(run.out.starts_with("kiln-send: ")) << run.out;
  // Done (of an unknown number), failed, the rate and the time elapsed.
  EXPECT_NE(run.out.find(" done, 0 failed, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/s, 0:0"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("/10 done"), std::string::npos) << run.out;
  // Wiped at the end.
  EXPECT_TRUE(run.out.ends_with(" \r")) << run.out;

  const ProgramRun refused = shell(
      R"(export K W; script -qec 'seq 3000 | sed "s/.*/{}/" | "$K" --worker "$W" --no-progress >/dev/null 2>&1' /dev/null)");
  EXPECT_EQ(refused.status, ExitStatus::exited(0)) << refused.err;
  EXPECT_EQ(refused.out, "");
}

// --progress draws it on a pipe too, and with request arguments it says
// how many there are.
TEST(KilnSendFailure, ProgressLineOnAnyStandardErrorWhenAskedFor) {
  const std::string slow = R"('{"url": "slow"}')";
  const ProgramRun run = shell(R"(KILN_FAKE_MODE=echo "$K" --worker "$F" -j 1 -q --progress )" +
                               slow + " " + slow + " " + slow + " " + slow + " " + slow);
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(lines_of(run.out).size(), 5u);
  EXPECT_TRUE(run.err.starts_with("kiln-send: ")) << run.err;
  EXPECT_NE(run.err.find("/5 done, 0 failed, "), std::string::npos) << run.err;
}

}  // namespace

#endif
