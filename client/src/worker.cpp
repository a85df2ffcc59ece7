// Worker: the conversation engine driven from the caller's thread, one
// request at a time, each wait bounded by the worker's time-out.
#include <optional>
#include <string>
#include <utility>

#include "engine/conversation.hpp"
#include "engine/reply_reading.hpp"
#include "engine/wording.hpp"
#include "engine/worker_stdout.hpp"
#include "pictor_kiln/worker.hpp"

namespace pictor_kiln {

using detail::Clock;
using detail::Conversation;
using detail::ms_text;
using detail::quoted_excerpt;

// Holds the options and the one Conversation with the worker process. Each public Worker method
// forwards here, and the Worker keeps it behind a unique_ptr, so moving a Worker moves only that
// pointer.
class Worker::Session {
 public:
  explicit Session(WorkerOptions options)
      : options_(std::move(options)),
        conversation_(options_.on_log_line, options_.kept_log_lines) {}

  Result<void, WorkerError> start();
  Result<Response, WorkerError> send_body(std::string_view body);
  Result<WorkerEnd, WorkerError> finish();

  bool running() const { return conversation_.running(); }
  pid_t pid() const { return conversation_.pid(); }
  void kill() { conversation_.stop(); }

 private:
  enum class Wait { Done, OutputEnded, TimedOut };

  // Steps the conversation until `done()` holds, standard output ends, or
  // `until` comes.
  template <class Done>
  Result<Wait, WorkerError> pump(Clock::time_point until, Done done);

  // Stops the worker (killing it if need be) and builds the error.
  WorkerError fail(WorkerErrorKind kind, std::string message);
  // The worker's output has ended while an answer was due: collects its end.
  WorkerError ended_early(std::string message);
  WorkerError not_running() const {
    return {WorkerErrorKind::NotRunning, "no worker is running", std::nullopt,
            conversation_.log().last_lines()};
  }

  WorkerOptions options_;
  Conversation conversation_;
};

template <class Done>
Result<Worker::Session::Wait, WorkerError> Worker::Session::pump(Clock::time_point until,
                                                                 Done done) {
  // The condition is checked before the end of output and the clock. A reply that came with the
  // last bytes, or just at the deadline, therefore still counts as done.
  for (;;) {
    if (done()) return Wait::Done;
    if (conversation_.output_ended()) return Wait::OutputEnded;
    if (Clock::now() >= until) return Wait::TimedOut;
    // A failed step stops the worker through fail and becomes an Io error.
    if (auto stepped = conversation_.step(nullptr, until); !stepped) {
      return Err{fail(WorkerErrorKind::Io, std::move(stepped).error())};
    }
  }
}

WorkerError Worker::Session::fail(WorkerErrorKind kind, std::string message) {
  // stop() yields the exit status when there is one, and it goes into the error along with the
  // log's kept lines.
  const std::optional<ExitStatus> status = conversation_.stop();
  // Time-outs get no memory-limit note; every other kind does.
  if (kind != WorkerErrorKind::TimedOut) {
    message += detail::memory_limit_note(status, options_.confinement.memory_limit);
  }
  return {kind, std::move(message), status, conversation_.log().last_lines()};
}

WorkerError Worker::Session::ended_early(std::string message) {
  // Gives the worker a second full time-out to end by itself before fail stops it.
  auto ended =
      conversation_.await_end(detail::deadline_after(Clock::now(), options_.timeout), true);
  if (!ended) return fail(WorkerErrorKind::Io, std::move(ended).error());
  // Streams left open or a process still running turn the error into a time-out; only an exit
  // keeps the kind Exited.
  switch (ended.value()) {
    case Conversation::End::StreamsOpen:
      return fail(WorkerErrorKind::TimedOut,
                  message + ", then kept its standard error open for " + ms_text(options_.timeout));
    case Conversation::End::StillRunning:
      return fail(WorkerErrorKind::TimedOut,
                  message + ", then did not exit within " + ms_text(options_.timeout));
    case Conversation::End::Exited:
      break;
  }
  return fail(WorkerErrorKind::Exited, std::move(message));
}

Result<void, WorkerError> Worker::Session::start() {
  // This checks running() rather than has_worker(): a conversation may still hold a worker that
  // has ended, and stop() is called on it before a new start.
  if (running()) {
    return Err{
        WorkerError{WorkerErrorKind::StartFailed, "a worker is already running", std::nullopt, {}}};
  }
  conversation_.stop();
  if (auto started =
          conversation_.start(options_.executable, options_.arguments, options_.confinement);
      !started) {
    // Start failures carry neither an exit status nor log lines.
    return Err{
        WorkerError{WorkerErrorKind::StartFailed, std::move(started).error(), std::nullopt, {}}};
  }

  detail::GreetingReading first;
  // Each step re-reads the greeting from all the output so far; first keeps the latest reading.
  auto waited = pump(detail::deadline_after(Clock::now(), options_.timeout), [&] {
    first = detail::read_greeting(conversation_.output());
    return first.state != detail::GreetingReading::State::NeedMore;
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
  // Done with any state but Greeted means the output began wrongly, and the reading's problem text
  // becomes the error.
  if (first.state != detail::GreetingReading::State::Greeted) {
    return Err{fail(WorkerErrorKind::BadGreeting, std::move(first.problem))};
  }
  // Only the greeting's bytes are dropped; anything the worker wrote after it stays for the first
  // reply.
  conversation_.consume(first.consumed);
  return Ok{};
}

Result<Response, WorkerError> Worker::Session::send_body(std::string_view body) {
  // This checks has_worker(), not running(): a worker that has ended but not been stopped is still
  // written to.
  if (!conversation_.has_worker()) return Err{not_running()};
  // The header carries the body's size, so the worker knows where the request ends.
  conversation_.write(kiln::packet_header_bytes(body.size()));
  conversation_.write(body);

  detail::ReplyReading reply;
  auto waited = pump(detail::deadline_after(Clock::now(), options_.timeout), [&] {
    // Like the greeting, the reply is re-read from the whole output buffer on each step, bounded
    // by max_reply_size.
    reply = detail::read_reply(conversation_.output(), options_.max_reply_size);
    return reply.state != detail::ReplyReading::State::NeedMore;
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
  // Ending is handled as if the output had ended, and TooLarge fails at once. Undecodable waits
  // until the write check below, so a reply sent before the whole request was read is reported as
  // that.
  switch (reply.state) {
    case detail::ReplyReading::State::Ending:
      return Err{ended_early("the worker ended before replying")};
    case detail::ReplyReading::State::TooLarge:
      return Err{fail(WorkerErrorKind::Protocol, std::move(reply.problem))};
    case detail::ReplyReading::State::NeedMore:
    case detail::ReplyReading::State::Reply:
    case detail::ReplyReading::State::Undecodable:
      break;
  }
  if (conversation_.writing()) {
    return Err{
        fail(WorkerErrorKind::Protocol, "the worker replied before it had read the whole request")};
  }
  if (reply.state == detail::ReplyReading::State::Undecodable) {
    return Err{fail(WorkerErrorKind::Protocol, std::move(reply.problem))};
  }
  // Drops only this reply's bytes, keeping whatever followed it.
  conversation_.consume(reply.consumed);
  return std::move(reply.response);
}

Result<WorkerEnd, WorkerError> Worker::Session::finish() {
  if (!conversation_.has_worker()) return Err{not_running()};
  auto ended =
      conversation_.await_end(detail::deadline_after(Clock::now(), options_.timeout), true);
  if (!ended) return Err{fail(WorkerErrorKind::Io, std::move(ended).error())};
  // Open streams or a live process after the time-out both fail as TimedOut and stop the worker.
  switch (ended.value()) {
    case Conversation::End::StreamsOpen:
      return Err{fail(WorkerErrorKind::TimedOut, "the worker did not close its output within " +
                                                     ms_text(options_.timeout) +
                                                     " after its input was closed")};
    case Conversation::End::StillRunning:
      return Err{fail(WorkerErrorKind::TimedOut, "the worker did not exit within " +
                                                     ms_text(options_.timeout) +
                                                     " after its input was closed")};
    case Conversation::End::Exited:
      break;
  }
  // The output is copied before stop(). The process has exited, so stop() is relied on to return
  // its status.
  const std::string out(conversation_.output());
  const ExitStatus status = *conversation_.stop();

  // Every mismatch is collected and joined with "; ", so one error names them all. For example, a
  // wrong last line plus exit status 0 gives two parts.
  std::string problems;
  const auto problem = [&](std::string text) {
    if (!problems.empty()) problems.append("; ");
    problems.append(text);
  };
  const detail::LineScan last = detail::scan_line(out);
  // scan_line reads from the start of the remaining output. That output must begin with exactly
  // the destructor line and hold nothing after it.
  if (last.state != detail::LineScan::State::Line || last.line != kiln::kDestructorLine) {
    problem("its standard output ended with " + quoted_excerpt(out) + " instead of \"" +
            std::string(kiln::kDestructorLine) + "\"");
  } else if (last.consumed != out.size()) {
    problem("it wrote " + quoted_excerpt(std::string_view(out).substr(last.consumed)) +
            " after its destructor line");
  }
  // A clean end at end of input is exit status 1, not 0.
  if (status != ExitStatus::exited(1)) problem("it ended with " + status.text() + ", not 1");
  // The final line the worker wrote to standard error must be the end-of-input line.
  const std::string last_line = conversation_.log().last_line();
  if (last_line != kiln::kEndOfInputLine) {
    problem("its last log line is " + quoted_excerpt(last_line) + ", not \"" +
            std::string(kiln::kEndOfInputLine) + "\"");
  }
  if (!problems.empty()) {
    // Built directly, not through fail: the worker has already been stopped and its status taken.
    return Err{WorkerError{WorkerErrorKind::UnexpectedEnd,
                           "the worker did not end as expected at end of input: " + problems,
                           status, conversation_.log().last_lines()}};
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
  // Encodes the request, then takes the same path as send_body.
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
