#include "engine/conversation.hpp"

#include <utility>

#include "os_error.hpp"

namespace pictor_kiln::detail {
namespace {

// After a worker has been killed with its process group, what is left in its
// standard error is read within this bound; only a process that left the
// group could hold the pipe open longer.
constexpr std::chrono::milliseconds kAfterKillGrace{200};

// A buffer that grew past this for one large packet is let go once empty,
// so that a long-lived worker does not keep its largest packet's worth.
constexpr std::size_t kKeptBufferCapacity = std::size_t{1} << 20;

void release_if_large(std::string& emptied) {
  if (emptied.capacity() > kKeptBufferCapacity) std::string().swap(emptied);
}

}  // namespace

Result<void, std::string> Conversation::start(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              const Confinement& confinement) {
  log_.clear();
  out_.clear();
  consumed_ = 0;
  out_ended_ = false;
  err_ended_ = false;
  to_write_.clear();
  written_ = 0;
  input_refused_ = false;
  auto spawned = ChildProcess::spawn(program, arguments, confinement);
  if (!spawned) return Err{std::move(spawned).error()};
  child_.emplace(std::move(spawned).value());
  return Ok{};
}

IoOutcome Conversation::read_log() {
  err_chunk_.clear();
  const IoOutcome got = child_->read(ChildStream::Error, err_chunk_);
  if (got.state == IoOutcome::State::Failed) return got;
  log_.feed(err_chunk_);
  if (got.at_end()) {
    log_.finish();
    err_ended_ = true;
  }
  return got;
}

StreamSet Conversation::wanted() const {
  return {.output = !out_ended_, .error = !err_ended_, .input = writing() && child_->stdin_open()};
}

Result<StreamSet, std::string> Conversation::wait(WakeSignal* wake, Clock::time_point until) {
  const WaitOutcome waited = child_->wait(wanted(), wake, until);
  if (waited.error != 0)
    return Err{"waiting on the worker's pipes: " + os_error_text(waited.error)};
  return waited.ready;
}

Result<void, std::string> Conversation::step(WakeSignal* wake, Clock::time_point until) {
  auto waited = wait(wake, until);
  if (!waited) return Err{std::move(waited).error()};
  return pump(waited.value());
}

Result<void, std::string> Conversation::pump(StreamSet ready) {
  if (ready.error && !err_ended_) {
    const IoOutcome got = read_log();
    if (got.state == IoOutcome::State::Failed) {
      return Err{"reading the worker's standard error: " + os_error_text(got.error)};
    }
  }
  if (ready.output && !out_ended_) {
    if (consumed_ > 0) {
      out_.erase(0, consumed_);
      consumed_ = 0;
      if (out_.empty()) release_if_large(out_);
    }
    const IoOutcome got = child_->read(ChildStream::Output, out_);
    if (got.state == IoOutcome::State::Failed) {
      return Err{"reading the worker's standard output: " + os_error_text(got.error)};
    }
    out_ended_ = got.at_end();
  }
  if (ready.input && writing() && child_->stdin_open()) {
    const IoOutcome put = child_->write(std::string_view(to_write_).substr(written_));
    switch (put.state) {
      case IoOutcome::State::Moved:
        written_ += put.count;
        break;
      case IoOutcome::State::WouldBlock:
        break;
      case IoOutcome::State::Closed:
        // The worker no longer reads its input: it is on its way out, and its
        // output will end soon and tell the rest.
        written_ = to_write_.size();
        input_refused_ = true;
        break;
      case IoOutcome::State::Failed:
        return Err{"writing to the worker's standard input: " + os_error_text(put.error)};
    }
    if (written_ == to_write_.size()) {
      to_write_.clear();
      release_if_large(to_write_);
      written_ = 0;
    }
  }
  return Ok{};
}

void Conversation::close_input() {
  child_->close_stdin();
  to_write_.clear();
  written_ = 0;
}

Result<Conversation::End, std::string> Conversation::await_end(Clock::time_point until,
                                                               bool keep_output) {
  close_input();
  while (!out_ended_ || !err_ended_) {
    if (Clock::now() >= until) return End::StreamsOpen;
    if (!keep_output) {
      out_.clear();
      consumed_ = 0;
    }
    if (auto stepped = step(nullptr, until); !stepped) return Err{std::move(stepped).error()};
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(until - Clock::now(), Clock::duration::zero()));
  return child_->reap_by(Deadline::after(left)) ? End::Exited : End::StillRunning;
}

std::optional<ExitStatus> Conversation::stop() {
  if (!child_) return std::nullopt;
  // Killed before its input closes: a worker that sees the end of its input
  // ends by itself, and its status would no longer say that it was stopped.
  const ExitStatus status = child_->kill_and_reap();
  child_->close_stdin();
  // Its last words may still sit in the pipe; a failure to read them adds nothing.
  const Clock::time_point grace = Clock::now() + kAfterKillGrace;
  while (!err_ended_ && Clock::now() < grace) {
    const WaitOutcome waited = child_->wait({.error = true}, nullptr, grace);
    if (waited.error != 0) break;
    if (waited.ready.error && read_log().state == IoOutcome::State::Failed) break;
  }
  log_.finish();
  child_.reset();
  return status;
}

}  // namespace pictor_kiln::detail
