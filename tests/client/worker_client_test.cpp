// The client library against the real worker, and against stand-in workers
// that fail in the ways a real one can: dying, stopping, hanging, garbling.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "exit_statuses.hpp"
#include "pictor_kiln/worker.hpp"
#include "pool_fixtures.hpp"
#include "processes.hpp"
#include "programs.hpp"

namespace {

namespace client = pictor_kiln;
using client::ExitStatus;
using client::WorkerErrorKind;
using client_test::fake_worker;
using client_test::killed_status;
using client_test::request_with_url;
using client_test::sudden_death_status;
using namespace std::chrono_literals;

struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }
};

client::WorkerOptions real_worker(Recorder* log = nullptr) {
  client::WorkerOptions options;
  options.executable = client_test::worker_program();
  options.timeout = 10s;
  if (log) options.on_log_line = [log](std::string_view line) { log->lines.emplace_back(line); };
  return options;
}

pictor_kiln::Request transformed_request() {
  pictor_kiln::Request request = request_with_url("q\"\xC3\xA9.png");
  pictor_kiln::Transformation& t = request.transformation.emplace();
  t.effects.resize(2);
  t.rotation = 90;
  t.insets_top = 0.25f;
  t.insets_bottom = -1.5f;
  t.flip_mode = -1;
  return request;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all.append(line).append("\n");
  return all;
}

TEST(WorkerClient, RealWorkerAnswersEachRequestAndEndsAtEndOfInput) {
  Recorder log;
  client::Worker worker(real_worker(&log));
  ASSERT_TRUE(worker.start().ok());
  EXPECT_TRUE(worker.running());
  EXPECT_GT(worker.pid(), 0);

  const std::vector<pictor_kiln::Request> requests = {
      request_with_url("a.png"), transformed_request(), {}};
  for (const pictor_kiln::Request& request : requests) {
    auto reply = worker.send(request);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    pictor_kiln::Response fixed_reply;
    fixed_reply.content.emplace<pictor_kiln::Report>().item.emplace();
    EXPECT_EQ(*reply, fixed_reply);
  }
  auto end = worker.finish();
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_EQ(end->exit_status, ExitStatus::exited(1));
  EXPECT_EQ(end->last_log_line, "Error: IO(Kind(UnexpectedEof))");
  EXPECT_FALSE(worker.running());

  // Each request reached the worker intact, in order.
  EXPECT_EQ(log.with_prefix("[pictor-kiln] Handling request: "),
            (std::vector<std::string>{
                R"(Request { url: "a.png", transformation: None })",
                "Request { url: \"q\\\"\xC3\xA9.png\", transformation: Some(Transformation { "
                "effects: [Effect, Effect], position: 0.0, rotation: 90.0, insets_top: 0.25, "
                "insets_left: 0.0, insets_right: 0.0, insets_bottom: -1.5, flip_mode: -1 }) }",
                R"(Request { url: "", transformation: None })"}));
  EXPECT_EQ(log.with_prefix("[pictor-kiln] Waiting for a request").size(), 4u);
  EXPECT_EQ(log.lines.back(), "Error: IO(Kind(UnexpectedEof))");
}

TEST(WorkerClient, RealWorkerEndsCleanlyWithoutRequests) {
  client::Worker worker(real_worker());
  ASSERT_TRUE(worker.start().ok());
  auto end = worker.finish();
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_EQ(end->exit_status, ExitStatus::exited(1));
}

TEST(WorkerClient, LogCallbackThatThrowsDoesNotStopTheConversation) {
  int calls = 0;
  client::WorkerOptions options = real_worker();
  options.on_log_line = [&](std::string_view) {
    ++calls;
    throw std::runtime_error("the parent's callback failed");
  };
  client::Worker worker(options);
  ASSERT_TRUE(worker.start().ok());
  const auto reply = worker.send(request_with_url("a.png"));
  EXPECT_TRUE(reply.ok()) << reply.error().text();
  const auto end = worker.finish();
  ASSERT_TRUE(end.ok()) << end.error().text();
  // Every line reached the callback, and the last one was kept all the same.
  EXPECT_GE(calls, 3);
  EXPECT_EQ(end->last_log_line, "Error: IO(Kind(UnexpectedEof))");
}

TEST(WorkerClient, MalformedRequestIsReportedWithItsDiagnosticThenAFreshWorkerServes) {
  client::Worker worker(real_worker());
  ASSERT_TRUE(worker.start().ok());
  ASSERT_TRUE(worker.send(request_with_url("first")).ok());

  // A url field announcing 5 bytes of which 2 follow.
  auto reply =
      worker.send_body(std::string("\x0A\x05"
                                   "ab",
                                   4));
  ASSERT_FALSE(reply.ok());
  const client::WorkerError& error = reply.error();
  EXPECT_EQ(error.kind, WorkerErrorKind::Exited) << error.text();
  EXPECT_EQ(error.exit_status, ExitStatus::exited(101));
  EXPECT_NE(joined(error.last_log_lines).find("DecodeError { description: \"buffer underflow\""),
            std::string::npos)
      << error.text();
  EXPECT_NE(error.text().find("exit status 101"), std::string::npos);
  EXPECT_FALSE(worker.running());

  EXPECT_EQ(worker.send({}).error().kind, WorkerErrorKind::NotRunning);
  EXPECT_EQ(worker.finish().error().kind, WorkerErrorKind::NotRunning);

  ASSERT_TRUE(worker.start().ok());
  auto again = worker.send(request_with_url("second"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(worker.finish().ok());
}

TEST(WorkerClient, WorkerKilledWhileIdleIsReportedAtTheNextSend) {
  client::Worker worker(real_worker());
  ASSERT_TRUE(worker.start().ok());
  // Once it is dead (but not yet reaped), writing the request meets a closed
  // pipe: that must be an error value, and on POSIX not a SIGPIPE that ends
  // this process.
  ASSERT_TRUE(client_test::kill_from_outside(worker.pid()));
  // Dead is not running, even before the next call has noticed.
  EXPECT_FALSE(worker.running());
  auto reply = worker.send(request_with_url("too late"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, WorkerErrorKind::Exited) << reply.error().text();
  EXPECT_EQ(reply.error().exit_status, sudden_death_status());
}

TEST(WorkerClient, WorkerDyingMidRequestIsReportedWithItsLastLines) {
  client::Worker worker(fake_worker("die-mid-request"));
  ASSERT_TRUE(worker.start().ok());
  auto reply = worker.send(request_with_url("x"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, WorkerErrorKind::Exited);
  EXPECT_EQ(reply.error().exit_status, sudden_death_status());
  ASSERT_FALSE(reply.error().last_log_lines.empty());
  EXPECT_EQ(reply.error().last_log_lines.back(), "[pictor-kiln] about to die");
}

TEST(WorkerClient, TimeOutsKillTheWorkerAndReturnPromptly) {
  // Long enough for a loaded machine (a sanitizer build, or Wine, whose
  // process start alone took over a second there) to start the fake worker
  // within it, short enough to keep the test quick.
  constexpr auto kTimeout = 4000ms;
  const auto check_timed_out = [](const client::WorkerError& error, auto started_at) {
    EXPECT_EQ(error.kind, WorkerErrorKind::TimedOut) << error.text();
    EXPECT_EQ(error.exit_status, killed_status());
    EXPECT_NE(error.message.find("4000 ms"), std::string::npos) << error.message;
    // Generous (the time-out, and as long again): the point is that nothing
    // waits for the worker indefinitely.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 8s);
  };
  {
    SCOPED_TRACE("no reply");
    client::Worker worker(fake_worker("silent", kTimeout));
    ASSERT_TRUE(worker.start().ok());
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = worker.send(request_with_url("x"));
    ASSERT_FALSE(reply.ok());
    check_timed_out(reply.error(), t0);
    EXPECT_FALSE(worker.running());
  }
  {
    SCOPED_TRACE("no end after the input closed");
    client::Worker worker(fake_worker("silent", kTimeout));
    ASSERT_TRUE(worker.start().ok());
    const auto t0 = std::chrono::steady_clock::now();
    auto end = worker.finish();
    ASSERT_FALSE(end.ok());
    check_timed_out(end.error(), t0);
  }
  {
    SCOPED_TRACE("no reply, and a child holding the pipes");
    std::string child;
    client::WorkerOptions options = fake_worker("spawn-child", kTimeout);
    options.on_log_line = [&](std::string_view line) {
      if (line.starts_with("[pictor-kiln] child ")) child = line.substr(20);
    };
    client::Worker worker(options);
    ASSERT_TRUE(worker.start().ok());
    ASSERT_TRUE(worker.send(request_with_url("first")).ok());
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = worker.send(request_with_url("hang"));
    ASSERT_FALSE(reply.ok());
    check_timed_out(reply.error(), t0);
    // Killed with the worker's group, so its end was not waited for.
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(client_test::gone_within(static_cast<pid_t>(std::stoi(child)), 2s));
  }
  {
    SCOPED_TRACE("no constructor line");
    client::Worker worker(fake_worker("sleep", kTimeout));
    const auto t0 = std::chrono::steady_clock::now();
    auto started = worker.start();
    ASSERT_FALSE(started.ok());
    check_timed_out(started.error(), t0);
  }
}

TEST(WorkerClient, ChattyWorkerDoesNotBlockOnAFullErrorPipe) {
  std::size_t lines = 0;
  client::WorkerOptions options = fake_worker("flood");
  options.on_log_line = [&lines](std::string_view) { ++lines; };
  client::Worker worker(options);
  ASSERT_TRUE(worker.start().ok());
  for (int i = 0; i < 3; ++i) {
    auto reply = worker.send({});
    ASSERT_TRUE(reply.ok()) << reply.error().summary();
  }
  ASSERT_TRUE(worker.finish().ok());
  EXPECT_GE(lines, 3u * 1024u);
}

TEST(WorkerClient, DestroyingAWorkerKillsAndReapsIt) {
  pid_t pid = -1;
  {
    client::Worker worker(fake_worker("silent"));
    ASSERT_TRUE(worker.start().ok());
    pid = worker.pid();
  }
  // Ended at once; reaped, so that in the end no trace of it is left: no
  // zombie, no handle that keeps its process object.
  EXPECT_FALSE(client_test::running(pid));
  EXPECT_TRUE(client_test::no_trace_within(pid, 2s));
}

enum class Step { Start, Send, Finish };

struct Misbehaviour {
  const char* name;
  client::WorkerOptions options;
  Step failing_step;
  WorkerErrorKind kind;
  std::optional<ExitStatus> status;
  const char* in_message;
};

TEST(WorkerClient, MisbehavingWorkersGiveClearErrors) {
  client::WorkerOptions missing;
  missing.executable = "/nonexistent/pictor-kiln";
  const Misbehaviour cases[] = {
      {"missing executable", missing, Step::Start, WorkerErrorKind::StartFailed, std::nullopt,
#ifdef _WIN32
       "cannot start /nonexistent/pictor-kiln: "},
#else
       "cannot start /nonexistent/pictor-kiln: exec: No such file or directory"},
#endif
      {"ends before its constructor line", fake_worker("no-greeting"), Step::Start,
       WorkerErrorKind::Exited, ExitStatus::exited(1), "before writing its constructor line"},
      {"wrong first line", fake_worker("bad-greeting"), Step::Start, WorkerErrorKind::BadGreeting,
       killed_status(), "\"hello\\x0a\""},
      {"absurd reply length", fake_worker("huge-header"), Step::Send, WorkerErrorKind::Protocol,
       killed_status(), "announces 1099511627776 bytes"},
      {"exit status 0", fake_worker("exit-zero"), Step::Finish, WorkerErrorKind::UnexpectedEnd,
       ExitStatus::exited(0), "it ended with exit status 0, not 1"},
  };
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.name);
    client::Worker worker(c.options);
    std::optional<client::WorkerError> error;
    if (auto started = worker.start(); !started) error = started.error();
    if (!error && c.failing_step != Step::Start) {
      if (auto reply = worker.send({}); !reply) error = reply.error();
    }
    if (!error && c.failing_step == Step::Finish) {
      if (auto end = worker.finish(); !end) error = end.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << error->text();
    EXPECT_EQ(error->exit_status, c.status) << error->text();
    EXPECT_NE(error->message.find(c.in_message), std::string::npos) << error->message;
    EXPECT_FALSE(worker.running());
  }
}

}  // namespace
