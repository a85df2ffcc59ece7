#include <optional>
#include <string>
#include <utility>

#include "child_process.hpp"
#include "deadline.hpp"
#include "log_lines.hpp"
#include "message_codec.hpp"
#include "os_error.hpp"
#include "pictor_kiln/client.hpp"
#include "worker_log.hpp"
#include "worker_stdout.hpp"

namespace pictor_kiln {

using detail::ChildProcess;
using detail::ChildStream;
using detail::Deadline;
using detail::IoOutcome;
using detail::StreamSet;
using detail::WaitOutcome;

namespace {

// After the worker has been killed, what is left in its stderr pipe is read
// within this bound; only a process it left behind could hold the pipe open.
constexpr std::chrono::milliseconds kAfterKillGrace{500};

std::string quoted_excerpt(std::string_view bytes) {
  constexpr std::size_t kShown = 48;
  std::string out = "\"";
  for (char c : bytes.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  out.push_back('"');
  if (bytes.size() > kShown) out.append("...");
  return out;
}

std::string ms_text(std::chrono::milliseconds span) {
  return std::to_string(span.count()) + " ms";
}

}  // namespace

class Worker::Session {
 public:
  explicit Session(WorkerOptions options)
      : options_(std::move(options)), log_(options_.on_log_line, options_.kept_log_lines) {}

  Result<void, WorkerError> start();
  Result<Response, WorkerError> send_body(std::string_view body);
  Result<WorkerEnd, WorkerError> finish();

  // A worker that has died is not running, even before an error has reaped it.
  bool running() const { return child_ && !child_->has_ended(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  void kill() { child_.reset(); }

 private:
  enum class Wait { Done, OutputEnded, TimedOut };

  // Moves bytes between this process and the worker until `done()` holds,
  // standard output ends, or the deadline passes. `unwritten` is what is left
  // to write to the worker's input; it shrinks as the worker takes it.
  template <class Done>
  Result<Wait, WorkerError> pump(const Deadline& deadline, std::string_view& unwritten, Done done);
  // Reads both output streams to their ends; false when the deadline passed first.
  Result<bool, WorkerError> drain(const Deadline& deadline);
  // One wait on the pipes and whatever it lets through.
  Result<void, WorkerError> wait_once(const Deadline& deadline, std::string_view& unwritten);

  // Stops the worker (killing it if need be) and builds the error.
  WorkerError fail(WorkerErrorKind kind, std::string message);
  // The worker's output has ended while an answer was due: collects its end.
  WorkerError ended_early(std::string message);
  WorkerError not_running() const {
    return {WorkerErrorKind::NotRunning, "no worker is running", std::nullopt, log_.last_lines()};
  }

  WorkerOptions options_;
  detail::LogLines log_;
  std::optional<ChildProcess> child_;
  std::string out_;  // read from standard output, not yet taken up
  bool out_ended_ = false;
  bool err_ended_ = false;
  std::string err_chunk_;
};

Result<void, WorkerError> Worker::Session::wait_once(const Deadline& deadline,
                                                     std::string_view& unwritten) {
  const StreamSet watched{.output = !out_ended_,
                          .error = !err_ended_,
                          .input = !unwritten.empty() && child_->stdin_open()};
  const WaitOutcome waited = child_->wait(watched, nullptr, deadline.when());
  if (waited.error != 0) {
    return Err{fail(WorkerErrorKind::Io,
                    "waiting on the worker's pipes: " + detail::os_error_text(waited.error))};
  }
  const auto read_failed = [&](const char* stream, const IoOutcome& outcome) {
    return Err{fail(WorkerErrorKind::Io, std::string("reading the worker's ") + stream + ": " +
                                             detail::os_error_text(outcome.error))};
  };

  // Standard error first, so that a line logged before a reply reaches the
  // caller before the reply does.
  if (waited.ready.error) {
    const IoOutcome got = detail::read_log(*child_, log_, err_chunk_);
    if (got.state == IoOutcome::State::Failed) return read_failed("standard error", got);
    err_ended_ = got.at_end();
  }
  if (waited.ready.output) {
    const IoOutcome got = child_->read(ChildStream::Output, out_);
    if (got.state == IoOutcome::State::Failed) return read_failed("standard output", got);
    out_ended_ = got.at_end();
  }
  if (waited.ready.input) {
    const IoOutcome put = child_->write(unwritten);
    switch (put.state) {
      case IoOutcome::State::Moved:
        unwritten.remove_prefix(put.count);
        break;
      case IoOutcome::State::WouldBlock:
        break;
      case IoOutcome::State::Closed:
        // The worker no longer reads its input: it is on its way out, and
        // its output will end soon and tell the rest.
        unwritten = {};
        child_->close_stdin();
        break;
      case IoOutcome::State::Failed:
        return Err{fail(WorkerErrorKind::Io, "writing to the worker's standard input: " +
                                                 detail::os_error_text(put.error))};
    }
  }
  return Ok{};
}

template <class Done>
Result<Worker::Session::Wait, WorkerError> Worker::Session::pump(const Deadline& deadline,
                                                                 std::string_view& unwritten,
                                                                 Done done) {
  for (;;) {
    if (done()) return Wait::Done;
    if (out_ended_) return Wait::OutputEnded;
    if (deadline.passed()) return Wait::TimedOut;
    if (auto waited = wait_once(deadline, unwritten); !waited) return Err{waited.error()};
  }
}

Result<bool, WorkerError> Worker::Session::drain(const Deadline& deadline) {
  std::string_view nothing;
  for (;;) {
    if (out_ended_ && err_ended_) return true;
    if (deadline.passed()) return false;
    if (auto waited = wait_once(deadline, nothing); !waited) return Err{waited.error()};
  }
}

WorkerError Worker::Session::fail(WorkerErrorKind kind, std::string message) {
  std::optional<ExitStatus> status;
  if (child_) {
    status = child_->kill_and_reap();
    // Its last words may still sit in the pipe; a failure to read them adds nothing.
    child_->close_stdin();
    const Deadline grace = Deadline::after(kAfterKillGrace);
    while (!err_ended_ && !grace.passed()) {
      if (!child_->wait({.error = true}, nullptr, grace.when()).ready.error) continue;
      const IoOutcome got = detail::read_log(*child_, log_, err_chunk_);
      if (got.state == IoOutcome::State::Failed) break;
      err_ended_ = got.at_end();
    }
    log_.finish();
    child_.reset();
  }
  return {kind, std::move(message), status, log_.last_lines()};
}

WorkerError Worker::Session::ended_early(std::string message) {
  const Deadline deadline = Deadline::after(options_.timeout);
  auto drained = drain(deadline);
  if (!drained) return std::move(drained).error();
  if (!drained.value()) {
    return fail(WorkerErrorKind::TimedOut,
                message + ", then kept its standard error open for " + ms_text(options_.timeout));
  }
  if (!child_->reap_by(deadline)) {
    return fail(WorkerErrorKind::TimedOut,
                message + ", then did not exit within " + ms_text(options_.timeout));
  }
  return fail(WorkerErrorKind::Exited, std::move(message));
}

Result<void, WorkerError> Worker::Session::start() {
  if (running()) {
    return Err{
        WorkerError{WorkerErrorKind::StartFailed, "a worker is already running", std::nullopt, {}}};
  }
  child_.reset();
  log_.clear();
  out_.clear();
  out_ended_ = false;
  err_ended_ = false;

  auto spawned = ChildProcess::spawn(options_.executable, options_.arguments);
  if (!spawned) {
    return Err{
        WorkerError{WorkerErrorKind::StartFailed, std::move(spawned).error(), std::nullopt, {}}};
  }
  child_.emplace(std::move(spawned).value());

  const Deadline deadline = Deadline::after(options_.timeout);
  std::string_view nothing;
  detail::LineScan first;
  auto waited = pump(deadline, nothing, [&] {
    first = detail::scan_line(out_);
    return first.state != detail::LineScan::State::NeedMore;
  });
  if (!waited) return Err{std::move(waited).error()};
  switch (waited.value()) {
    case Wait::TimedOut:
      return Err{fail(WorkerErrorKind::TimedOut, "no constructor line from the worker within " +
                                                     ms_text(options_.timeout) +
                                                     "; it was killed")};
    case Wait::OutputEnded:
      return Err{ended_early("the worker ended before writing its constructor line")};
    case Wait::Done:
      break;
  }
  if (first.state != detail::LineScan::State::Line || first.line != detail::kConstructorLine) {
    return Err{fail(WorkerErrorKind::BadGreeting,
                    "the worker's standard output does not begin with \"" +
                        std::string(detail::kConstructorLine) + "\": " + quoted_excerpt(out_))};
  }
  out_.erase(0, first.consumed);
  return Ok{};
}

Result<Response, WorkerError> Worker::Session::send_body(std::string_view body) {
  if (!child_) return Err{not_running()};
  std::string packet = detail::encode_header(body.size());
  packet.append(body);
  std::string_view unwritten = packet;

  const Deadline deadline = Deadline::after(options_.timeout);
  detail::ReplyScan reply;
  auto waited = pump(deadline, unwritten, [&] {
    reply = detail::scan_reply(out_, options_.max_reply_size);
    return reply.state != detail::ReplyScan::State::NeedMore;
  });
  if (!waited) return Err{std::move(waited).error()};
  switch (waited.value()) {
    case Wait::TimedOut:
      return Err{
          fail(WorkerErrorKind::TimedOut,
               "no reply from the worker within " + ms_text(options_.timeout) + "; it was killed")};
    case Wait::OutputEnded:
      return Err{ended_early("the worker ended before replying")};
    case Wait::Done:
      break;
  }
  switch (reply.state) {
    case detail::ReplyScan::State::Ending:
      return Err{ended_early("the worker ended before replying")};
    case detail::ReplyScan::State::TooLarge:
      return Err{fail(WorkerErrorKind::Protocol,
                      "the reply header announces " + std::to_string(reply.announced) +
                          " bytes, more than the " + std::to_string(options_.max_reply_size) +
                          " a reply may have: " + quoted_excerpt(out_))};
    case detail::ReplyScan::State::NeedMore:
    case detail::ReplyScan::State::Packet:
      break;
  }
  if (!unwritten.empty()) {
    return Err{
        fail(WorkerErrorKind::Protocol, "the worker replied before it had read the whole request")};
  }
  auto response = decode_response(reply.body);
  if (!response) {
    return Err{fail(WorkerErrorKind::Protocol, "the reply body does not decode as a Response (" +
                                                   response.error() +
                                                   "): " + quoted_excerpt(reply.body))};
  }
  out_.erase(0, reply.consumed);
  return std::move(response).value();
}

Result<WorkerEnd, WorkerError> Worker::Session::finish() {
  if (!child_) return Err{not_running()};
  child_->close_stdin();
  const Deadline deadline = Deadline::after(options_.timeout);
  auto drained = drain(deadline);
  if (!drained) return Err{std::move(drained).error()};
  if (!drained.value()) {
    return Err{fail(WorkerErrorKind::TimedOut, "the worker did not close its output within " +
                                                   ms_text(options_.timeout) +
                                                   " after its input was closed")};
  }
  if (!child_->reap_by(deadline)) {
    return Err{fail(WorkerErrorKind::TimedOut, "the worker did not exit within " +
                                                   ms_text(options_.timeout) +
                                                   " after its input was closed")};
  }
  const ExitStatus status = *child_->exit_status();
  child_.reset();

  std::string problems;
  const auto problem = [&](std::string text) {
    if (!problems.empty()) problems.append("; ");
    problems.append(text);
  };
  const detail::LineScan last = detail::scan_line(out_);
  if (last.state != detail::LineScan::State::Line || last.line != detail::kDestructorLine) {
    problem("its standard output ended with " + quoted_excerpt(out_) + " instead of \"" +
            std::string(detail::kDestructorLine) + "\"");
  } else if (last.consumed != out_.size()) {
    problem("it wrote " + quoted_excerpt(std::string_view(out_).substr(last.consumed)) +
            " after its destructor line");
  }
  if (status != ExitStatus::exited(1)) problem("it ended with " + status.text() + ", not 1");
  const std::string last_line = log_.last_line();
  if (last_line != detail::kEndOfInputReport) {
    problem("its last log line is " + quoted_excerpt(last_line) + ", not \"" +
            std::string(detail::kEndOfInputReport) + "\"");
  }
  if (!problems.empty()) {
    return Err{WorkerError{WorkerErrorKind::UnexpectedEnd,
                           "the worker did not end as expected at end of input: " + problems,
                           status, log_.last_lines()}};
  }
  return WorkerEnd{status, last_line};
}

Worker::Worker(WorkerOptions options) : session_(std::make_unique<Session>(std::move(options))) {}
Worker::~Worker() = default;
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;

Result<void, WorkerError> Worker::start() {
  return session_->start();
}
bool Worker::running() const {
  return session_->running();
}
pid_t Worker::pid() const {
  return session_->pid();
}

Result<Response, WorkerError> Worker::send(const Request& request) {
  return session_->send_body(encode_request(request));
}
Result<Response, WorkerError> Worker::send_body(std::string_view body) {
  return session_->send_body(body);
}
Result<WorkerEnd, WorkerError> Worker::finish() {
  return session_->finish();
}
void Worker::kill() {
  session_->kill();
}

}  // namespace pictor_kiln
