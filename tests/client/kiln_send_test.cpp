// kiln-send end to end: JSON in, the real worker in between, JSON out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "exit_statuses.hpp"
#include "processes.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "scoped_variable.hpp"

namespace {

using client_test::fake_worker_program;
using client_test::kiln_send_program;
using client_test::ProgramRun;
using client_test::run_program;
using client_test::ScopedVariable;
using client_test::worker_program;
using pictor_kiln::ExitStatus;

// kiln-send writes text lines, which end in CR LF on Windows.
#ifdef _WIN32
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

const std::string kReplyJson = R"({"report":{"item":{"payload":""},"payload":""}})";
const std::string kReplyLine = kReplyJson + kEol;

ProgramRun kiln_send(std::vector<std::string> arguments, std::string_view input = {}) {
  arguments.insert(arguments.begin(), {"--worker", worker_program()});
  return run_program(kiln_send_program(), arguments, input);
}

// kiln-send with the fake worker in `mode`, which kiln-send's environment
// passes on to it.
ProgramRun kiln_send_to_fake(const char* mode, std::vector<std::string> arguments,
                             std::string_view input = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const ScopedVariable mode_variable("KILN_FAKE_MODE", mode);
  arguments.insert(arguments.begin(), {"--worker", fake_worker_program()});
  return run_program(kiln_send_program(), arguments, input, limit);
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t found = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++found;
  }
  return found;
}

// The line a worker writes when its input ends, which kiln-send does not
// pass on when it closed the worker's input itself at the end.
bool shows_end_of_input_report(const std::string& err) {
  return err.find("Error: IO(Kind(UnexpectedEof))") != std::string::npos;
}

TEST(KilnSend, RepliesAsJsonToEachArgument) {
  // The last argument is UTF-8 as it stands, which Windows passes on in the
  // wide command line only.
  const ProgramRun run = kiln_send(
      {R"({"url": "caf\u00e9 \"1\".png", "transformation": {"effects": [{}], "rotation": 90,
           "insets_left": 0.5, "flip_mode": -2}})",
       "{}", "{\"url\": \"\xCE\xA9 \xE2\x82\xAC \xF0\x9F\x90\x88.png\"}"});
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.out, kReplyLine + kReplyLine + kReplyLine);
  EXPECT_NE(run.err.find("[pictor-kiln] Handling request: Request { url: \"\xCE\xA9 \xE2\x82\xAC "
                         "\xF0\x9F\x90\x88.png\", transformation: None }"),
            std::string::npos)
      << run.err;
  EXPECT_NE(
      run.err.find("[pictor-kiln] Handling request: Request { url: \"caf\xC3\xA9 \\\"1\\\".png\", "
                   "transformation: Some(Transformation { effects: [Effect], position: 0.0, "
                   "rotation: 90.0, insets_top: 0.0, insets_left: 0.5, insets_right: 0.0, "
                   "insets_bottom: 0.0, flip_mode: -2 }) }" +
                   kEol),
      std::string::npos)
      << run.err;
  EXPECT_FALSE(shows_end_of_input_report(run.err)) << run.err;
}

TEST(KilnSend, ReadsOneRequestPerLineFromStandardInput) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"-"}, {"--workers", "3", "-"}}) {
    SCOPED_TRACE(arguments.size());
    const ProgramRun run = kiln_send(
        arguments, "{\"url\": \"a\"}\n\n  \n{\"transformation\": {\"flipMode\": 3}}\r\n{}");
    EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
    EXPECT_EQ(run.out, kReplyLine + kReplyLine + kReplyLine);
    EXPECT_EQ(count(run.err, "[pictor-kiln] Handling request: "), 3u) << run.err;
    EXPECT_NE(run.err.find("flip_mode: 3 })"), std::string::npos) << run.err;
  }
}

// Echo workers answer each request with its own body, and every tenth one
// late, so that four workers finish out of order: the replies still come in
// the order of the requests, as one worker gives them.
TEST(KilnSend, StreamsManyLinesThroughSeveralWorkersInRequestOrder) {
  std::string input;
  for (int i = 1; i <= 200; ++i) {
    input += "{\"url\": \"" + std::string(i % 10 == 0 ? "slow " : "") + std::to_string(i) + "\"}\n";
  }
  const auto send = [&](const std::string& workers) {
    return kiln_send_to_fake("echo", {"--workers", workers, "-q"}, input);
  };
  const ProgramRun several = send("4");
  EXPECT_EQ(several.status, ExitStatus::exited(0)) << several.err;
  const ProgramRun one = send("1");
  EXPECT_EQ(one.status, ExitStatus::exited(0)) << one.err;

  std::vector<std::string> lines;
  std::istringstream out(several.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 200u) << several.out;
  // Each reply is its own request's: no two alike.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(count(several.out, R"({"notice":)"), 200u) << several.out;
  EXPECT_EQ(several.out, one.out);
}

// The real worker, replaced after every three replies: every request is
// answered once, in order, and the pool's statistics count the recycles and
// no restart.
TEST(KilnSend, RecyclesWorkersAfterTheirNumberOfRequests) {
  std::vector<std::string> arguments = {"-j", "1", "--max-requests-per-worker", "3", "--stats"};
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    arguments.push_back("{}");
    expected += kReplyLine;
  }
  const ProgramRun run = kiln_send(arguments);
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(count(run.err, "[pictor-kiln] Handling request: "), 10u) << run.err;
  // Three workers gave their three replies; a fourth gave the last one.
  EXPECT_NE(run.err.find(R"("answered":10,)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("retried":0,"workers_started":4,"workers_restarted":0,)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(R"("workers_alive":0,"workers_recycled":3,)"), std::string::npos)
      << run.err;
}

TEST(KilnSend, FindsTheWorkerBesideItself) {
  // In the build tree, as in an installation, no --worker is needed.
  const ProgramRun run = run_program(kiln_send_program(), {R"({"url": "beside"})"});
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(run.out, kReplyLine);
  EXPECT_NE(run.err.find(R"([pictor-kiln] Handling request: Request { url: "beside")"),
            std::string::npos)
      << run.err;
}

TEST(KilnSend, VersionIsTheProjects) {
  const ProgramRun run = run_program(kiln_send_program(), {"--version"});
  EXPECT_EQ(run.status, ExitStatus::exited(0));
  EXPECT_EQ(run.out, "kiln-send " KILN_PROJECT_VERSION + kEol);
}

TEST(KilnSend, BadArgumentIsNamedAndNothingIsSent) {
  struct Case {
    std::vector<std::string> arguments;
    std::string complaint;
  };
  const Case cases[] = {
      {{R"({"url": "a"})", R"({"url": )"}, "kiln-send: request 2: not a valid request"},
      {{"--workers", "2", "--", R"({"colour": "red"})"},
       R"(kiln-send: request 1: not a valid request, nothing sent: request field "colour": )"
       "no such field"},
      {{R"({"transformation": {"flip_mode": 1.5}})"}, "kiln-send: request 1: "},
      {{"{}", "{}", "[]"}, "kiln-send: request 3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ProgramRun run = kiln_send(c.arguments);
    EXPECT_EQ(run.status, ExitStatus::exited(2));
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    // Checked before the worker was started.
    EXPECT_EQ(run.err.find("[pictor-kiln]"), std::string::npos) << run.err;
  }
}

TEST(KilnSend, BadLineIsNamedAndAnsweredWithAnErrorObjectAndTheRunGoesOn) {
  const ProgramRun run = kiln_send(
      {}, "{\"url\": \"one\"}\n\n{\"url\": \"two\", \"bogus\": true}\n{\"url\": \"three\"}\n");
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  // The error object in the bad line's place, between the two replies.
  const std::string error_start =
      R"({"error":{"request":2,"line":3,"kind":"InvalidRequest","message":")";
  ASSERT_TRUE(run.out.starts_with(kReplyLine + error_start)) << run.out;
  ASSERT_TRUE(run.out.ends_with("\"}}" + kEol + kReplyLine)) << run.out;
  EXPECT_EQ(count(run.out, kEol), 3u) << run.out;
  EXPECT_NE(run.out.find("bogus"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("kiln-send: request 2 (line 3): not a valid request, not sent: "
                         R"(request field "bogus": no such field)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(count(run.err, "[pictor-kiln] Handling request: "), 2u) << run.err;
  EXPECT_NE(run.err.find("three"), std::string::npos) << run.err;
  EXPECT_FALSE(shows_end_of_input_report(run.err)) << run.err;
}

// The error object stays UTF-8 whatever the bad line held: a byte that is
// not UTF-8 stands as U+FFFD, a well-formed character as itself.
TEST(KilnSend, AnErrorObjectIsUtf8WhateverTheLineHeld) {
  const ProgramRun run = kiln_send({},
                                   "{\"b"
                                   "\xFF"
                                   "g"
                                   "\xCE\xA9"
                                   "\": 1}\n");
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_NE(run.out.find(R"(request field \"b)"
                         "\xEF\xBF\xBD"
                         "g"
                         "\xCE\xA9"
                         R"(\": no such field)"),
            std::string::npos)
      << run.out;
}

TEST(KilnSend, NoWorkerStartedGivesStatus3) {
  {
    SCOPED_TRACE("missing worker");
    const ProgramRun run =
        run_program(kiln_send_program(), {"--worker", "/nonexistent/worker", "{}"});
    EXPECT_EQ(run.status, ExitStatus::exited(3));
    EXPECT_NE(run.err.find("kiln-send: cannot start /nonexistent/worker"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  {
    SCOPED_TRACE("program not in PATH");
    const ProgramRun run =
        run_program(kiln_send_program(), {"--command", "kiln-no-such-program --flag", "{}", "{}"});
    EXPECT_EQ(run.status, ExitStatus::exited(3));
    EXPECT_EQ(count(run.out, R"("kind":"StartFailed")"), 2u) << run.out;
    EXPECT_NE(run.err.find("kiln-send: request 2: cannot start kiln-no-such-program"),
              std::string::npos)
        << run.err;
  }
  {
    SCOPED_TRACE("worker that ends before its first line");
    const ProgramRun run = kiln_send_to_fake("exit-at-start", {}, "{}\n{}\n");
    EXPECT_EQ(run.status, ExitStatus::exited(3));
    EXPECT_EQ(count(run.out, R"("kind":"StartFailed")"), 2u) << run.out;
  }
}

TEST(KilnSend, WorkerFailuresGiveStatus1WithAMessage) {
  {
    SCOPED_TRACE("worker that never answers");
    // The time-out bounds the worker's start as well as its time on each
    // request; on a loaded machine (under Wine, or a sanitizer) a start can
    // take seconds, and a worker not started by then makes another message.
    const std::string seconds = "4";
    const ProgramRun run = kiln_send_to_fake("silent", {"--timeout", seconds, "{}", "{}"});
    EXPECT_EQ(run.status, ExitStatus::exited(1));
    // Each in its place, and the run went on after the first.
    EXPECT_EQ(count(run.out, R"("kind":"TimedOut")"), 2u) << run.out;
    EXPECT_NE(run.err.find("kiln-send: request 1: no reply within " + seconds +
                           "000 ms; the worker was killed (" + client_test::killed_status().text()),
              std::string::npos)
        << run.err;
  }
  {
    SCOPED_TRACE("worker dying mid-request");
    const ProgramRun run = kiln_send_to_fake("die-mid-request", {}, "{}\n");
    EXPECT_EQ(run.status, ExitStatus::exited(1));
    EXPECT_NE(run.err.find("kiln-send: request 1 (line 1): the worker ended before replying (" +
                           client_test::sudden_death_status().text()),
              std::string::npos)
        << run.err;
  }
}

TEST(KilnSend, TimedOutWorkerGoesWithTheChildItStarted) {
  // The time-out covers the worker's start too: 4 s leaves room for Wine on a
  // loaded machine, as for the other never-answering workers.
  const ProgramRun run = kiln_send_to_fake("spawn-child", {"--timeout", "4", R"({"url": "hang"})"});
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_NE(run.err.find("kiln-send: request 1: no reply within 4000 ms"), std::string::npos)
      << run.err;
  const std::string prefix = "[pictor-kiln] child ";
  const std::size_t at = run.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << run.err;
  const pid_t child = static_cast<pid_t>(std::stoi(run.err.substr(at + prefix.size())));
  // Killed with the worker: it no longer holds the pipe that run_program reads
  // to its end (nor sleeps on for 30 s).
  EXPECT_TRUE(client_test::gone_within(child, std::chrono::seconds(2)));
}

// A long run (about 25 s): 2,000 requests of 100 ms on 8 workers, with
// every other default, are 25 s of work, more than twice the 10 s each
// request may take; none of them fails for the time it waited.
TEST(KilnSendLong, SlowButHealthyWorkersAnswerEveryRequestWithTheDefaults) {
  std::string input;
  for (int i = 1; i <= 2000; ++i) input += R"({"url":"slow )" + std::to_string(i) + "\"}\n";
  const ProgramRun run =
      kiln_send_to_fake("echo", {"--workers", "8", "-q"}, input, std::chrono::seconds(120));
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  EXPECT_EQ(count(run.out, R"({"notice":)"), 2000u);
  EXPECT_EQ(count(run.out, R"("error")"), 0u);
  EXPECT_EQ(run.err, "");
}

TEST(KilnSend, UsageErrorsAndHelp) {
  const ProgramRun unknown = run_program(kiln_send_program(), {"--colour", "{}"});
  EXPECT_EQ(unknown.status, ExitStatus::exited(2));
  EXPECT_NE(unknown.err.find("unknown option \"--colour\""), std::string::npos) << unknown.err;

  const ProgramRun bad_timeout = run_program(kiln_send_program(), {"--timeout", "0", "{}"});
  EXPECT_EQ(bad_timeout.status, ExitStatus::exited(2));
  EXPECT_NE(bad_timeout.err.find("--timeout"), std::string::npos) << bad_timeout.err;

  struct Case {
    std::vector<std::string> arguments;
    std::string complaint;
  };
  const Case cases[] = {
      {{"--workers", "0", "{}"}, "--workers needs a whole number from 1 to 1000"},
      {{"--retries", "x", "{}"}, "--retries needs a whole number from 0 to 1000"},
      {{"-", "{}"}, "cannot go with request arguments"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_program(kiln_send_program(), c.arguments);
    EXPECT_EQ(run.status, ExitStatus::exited(2));
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
  }

  const ProgramRun help = run_program(kiln_send_program(), {"--help"});
  EXPECT_EQ(help.status, ExitStatus::exited(0));
  EXPECT_NE(help.out.find("Usage: kiln-send"), std::string::npos);
  EXPECT_NE(help.out.find("Examples:"), std::string::npos);
}

}  // namespace
