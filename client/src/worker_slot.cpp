/*
 * Drives one worker process from the slot's own thread. run() starts a child once the backoff
 * allows and, after the greeting, takes queued jobs up to the pipeline depth. It then calls
 * step(), which waits on the pipes, the wake signal and the next due time, moves bytes and matches
 * whole replies to held jobs in order. Every failure goes through lose_worker, which kills and
 * reaps the child, settles or requeues its jobs and sets the next start time. Fields the pool also
 * reads, such as load, hungry and serving_slots, change under the pool mutex.
 */
#include "worker_slot.hpp"

#include <algorithm>
#include <vector>

#include "message_codec.hpp"
#include "os_error.hpp"
#include "worker_log.hpp"
#include "worker_stdout.hpp"

namespace pictor_kiln::detail {
namespace {

// After a worker has been killed, what is left in its standard error is read
// within this bound; only a process that left its group could hold it open.
constexpr std::chrono::milliseconds kAfterKillGrace{200};

std::string ms_text(std::chrono::milliseconds span) {
  return std::to_string(span.count()) + " ms";
}

WorkerError shut_down_error() {
  return {WorkerErrorKind::ShutDown,
          "the pool was shut down before the worker answered",
          std::nullopt,
          {}};
}

}  // namespace

WorkerSlot::WorkerSlot(PoolState& state, std::size_t index)
    : state_(state),
      index_(index),
      log_(
          [this](std::string_view line) {
            // Each line the worker logs reaches the pool's callback with this slot's index.
            if (state_.options.on_log_line) state_.options.on_log_line(index_, line);
          },
          state.options.kept_log_lines),
      start_after_(Clock::now()) {}

WorkerSlot::~WorkerSlot() {
  join();
}

void WorkerSlot::join() {
  if (thread_.joinable()) thread_.join();
}

void WorkerSlot::start_thread() {
  thread_ = std::thread([this] { run(); });
}

void WorkerSlot::wake() {
  wake_.signal();
}

void WorkerSlot::run() {
  while (!state_.stopping) {
    if (!child_) {
      if (Clock::now() < start_after_) {
        // A wake cuts the wait short; the loop then checks stopping and the time again.
        wake_.wait_until(start_after_);
        continue;
      }
      start_worker();
      continue;
    }
    // Work is taken only after the greeting, so until then queued jobs stay free for other slots.
    if (greeted_) take_work();
    step();
  }
  {
    std::lock_guard lock(state_.mutex);
    // On shutdown every held job is settled as ShutDown, and the worker is ended after the lock is
    // released.
    for (Held& held : held_) state_.settle(*held.job, Err{shut_down_error()});
    held_.clear();
    load = 0;
    hungry = false;
    if (greeted_) --state_.serving_slots;
  }
  if (child_) end_worker();
}

void WorkerSlot::start_worker() {
  // Resets what the previous worker left, so the new one starts with empty buffers and cleared
  // flags.
  log_.clear();
  out_.clear();
  to_write_.clear();
  written_ = 0;
  out_ended_ = false;
  err_ended_ = false;
  greeted_ = false;
  answered_ = false;
  const std::vector<std::string>& command = state_.options.command;
  auto spawned = ChildProcess::spawn(command.front(),
                                     std::vector<std::string>(command.begin() + 1, command.end()));
  if (!spawned) {
    std::lock_guard lock(state_.mutex);
    state_.last_worker_failure =
        WorkerError{WorkerErrorKind::StartFailed, std::move(spawned).error(), std::nullopt, {}};
    ++failures_in_row_;
    // The backoff doubles with each failure in a row, its exponent capped at 16 and the delay at
    // max_restart_delay. For example, a 100 ms delay after a third failure gives 400 ms.
    start_after_ = Clock::now() + std::min(state_.options.restart_delay *
                                               (1 << std::min(failures_in_row_ - 1, 16)),
                                           state_.options.max_restart_delay);
    return;
  }
  child_.emplace(std::move(spawned).value());
  // The worker must greet by this time, and check_deadlines enforces it.
  greeting_due_ = Clock::now() + state_.options.start_timeout;
}

void WorkerSlot::take_work() {
  WorkerSlot* to_wake = nullptr;
  {
    std::lock_guard lock(state_.mutex);
    hungry = false;
    const std::size_t depth = state_.options.pipeline_depth;
    bool ran_dry = false;
    while (held_.size() < depth) {
      // A request that has lost a worker already is sent alone, so that if
      // it is the poisonous one, it takes no other request with it again.
      if (!held_.empty() && held_.front().job->attempts > 0) break;
      const std::shared_ptr<Job> job = state_.next_queued();
      if (!job) {
        ran_dry = true;
        break;
      }
      // A retried job from the queue is not stacked behind jobs already held.
      if (!held_.empty() && job->attempts > 0) break;
      // Spread the work before stacking it up: an idle worker answers sooner.
      if (!held_.empty()) {
        // The job stays queued for the woken idle slot, and this slot stops taking more.
        if ((to_wake = state_.claim_hungry_slot(true))) break;
      }
      state_.queue.pop_front();
      job->stage = Job::Stage::Held;
      // Its packet joins the bytes still to be written, so requests go out in the order they are
      // held.
      held_.push_back({job, false});
      to_write_.append(job->packet);
    }
    load = held_.size();
    // The slot asks for work only when the queue ran dry with room left. For example, depth 3 with
    // one job held and nothing queued makes it hungry.
    hungry = ran_dry && held_.size() < depth;
  }
  if (to_wake) to_wake->wake();
}

// Returns the earliest of the greeting deadline (while no greeting has come) and the deadlines of
// held jobs not yet failed as past due, or time_point::max() when none applies.
Clock::time_point WorkerSlot::next_due() const {
  Clock::time_point due = Clock::time_point::max();
  if (!greeted_) due = greeting_due_;
  for (const Held& held : held_) {
    if (!held.past_due) due = std::min(due, held.job->deadline);
  }
  return due;
}

void WorkerSlot::step() {
  const StreamSet watched{.output = !out_ended_,
                          .error = !err_ended_,
                          .input = written_ < to_write_.size() && child_->stdin_open()};
  // Returns on ready pipes, a wake of this slot, or the next due time.
  const WaitOutcome waited = child_->wait(watched, &wake_, next_due());
  if (waited.error != 0) {
    lose_worker(WorkerErrorKind::Io,
                "waiting on the worker's pipes: " + os_error_text(waited.error));
    return;
  }
  // Standard error first, so that a line logged before a reply is seen first.
  if (waited.ready.error) {
    const IoOutcome got = read_log(*child_, log_, err_chunk_);
    if (got.state == IoOutcome::State::Failed) {
      lose_worker(WorkerErrorKind::Io,
                  "reading the worker's standard error: " + os_error_text(got.error));
      return;
    }
    err_ended_ = got.at_end();
  }
  if (waited.ready.output) {
    const IoOutcome got = child_->read(ChildStream::Output, out_);
    if (got.state == IoOutcome::State::Failed) {
      lose_worker(WorkerErrorKind::Io,
                  "reading the worker's standard output: " + os_error_text(got.error));
      return;
    }
    out_ended_ = got.at_end();
  }
  if (waited.ready.input) {
    const IoOutcome put = child_->write(std::string_view(to_write_).substr(written_));
    switch (put.state) {
      case IoOutcome::State::Moved:
        written_ += put.count;
        // Once everything is written the buffer empties, so it does not keep growing with sent
        // packets.
        if (written_ == to_write_.size()) {
          to_write_.clear();
          written_ = 0;
        }
        break;
      case IoOutcome::State::WouldBlock:
        break;
      case IoOutcome::State::Closed:
        // The worker no longer reads: its output will end soon and tell why.
        to_write_.clear();
        written_ = 0;
        child_->close_stdin();
        break;
      case IoOutcome::State::Failed:
        lose_worker(WorkerErrorKind::Io,
                    "writing to the worker's standard input: " + os_error_text(put.error));
        return;
    }
  }
  read_replies();
  // read_replies may have lost the worker, leaving child_ empty.
  if (child_) check_deadlines();
}

void WorkerSlot::read_replies() {
  if (!greeted_) {
    const LineScan first = scan_line(out_);
    if (first.state == LineScan::State::NeedMore) {
      if (out_ended_)
        lose_worker(WorkerErrorKind::Exited, "the worker ended before its constructor line");
      return;
    }
    // The first line must be exactly the constructor line; anything else, even a complete line,
    // loses the worker.
    if (first.state != LineScan::State::Line || first.line != kConstructorLine) {
      lose_worker(WorkerErrorKind::BadGreeting,
                  "the worker's standard output does not begin with \"" +
                      std::string(kConstructorLine) + "\"");
      return;
    }
    out_.erase(0, first.consumed);
    greeted_ = true;
    std::lock_guard lock(state_.mutex);
    // Counted once per greeted worker; lose_worker and run's shutdown take it back.
    ++state_.serving_slots;
  }
  // Replies are read at a running offset and erased from out_ once, after the loop. For example,
  // two whole replies and half a third leave only the half.
  std::size_t consumed = 0;
  for (;;) {
    const ReplyScan reply =
        scan_reply(std::string_view(out_).substr(consumed), state_.options.max_reply_size);
    if (reply.state == ReplyScan::State::NeedMore) break;
    if (reply.state == ReplyScan::State::TooLarge) {
      lose_worker(WorkerErrorKind::Protocol, "a reply header announces " +
                                                 std::to_string(reply.announced) +
                                                 " bytes, more than a reply may have");
      return;
    }
    if (reply.state == ReplyScan::State::Ending) {
      lose_worker(WorkerErrorKind::Exited, held_.empty() ? "the worker ended while idle"
                                                         : "the worker ended before replying");
      return;
    }
    // Replies are answered in the order requests were held, so a reply with nothing held has no
    // request to belong to.
    if (held_.empty()) {
      lose_worker(WorkerErrorKind::Protocol,
                  "the worker sent a reply that no request was waiting for");
      return;
    }
    auto response = decode_response(reply.body);
    if (!response) {
      lose_worker(WorkerErrorKind::Protocol,
                  "a reply body does not decode as a Response: " + response.error());
      return;
    }
    consumed += reply.consumed;
    // The front job gets the reply; if a time-out or cancel already settled it, settle ignores the
    // reply.
    const Held answered = held_.front();
    held_.pop_front();
    answered_ = true;
    // Any answer resets the backoff count.
    failures_in_row_ = 0;
    std::lock_guard lock(state_.mutex);
    load = held_.size();
    state_.settle(*answered.job, std::move(response).value());
  }
  out_.erase(0, consumed);
  // Output that has ended, once all whole replies are taken, loses the worker.
  if (out_ended_) {
    lose_worker(WorkerErrorKind::Exited,
                held_.empty() ? "the worker ended while idle" : "the worker ended before replying");
  }
}

void WorkerSlot::check_deadlines() {
  const auto now = Clock::now();
  if (!greeted_ && now >= greeting_due_) {
    lose_worker(WorkerErrorKind::TimedOut, "no constructor line from the worker within " +
                                               ms_text(state_.options.start_timeout) +
                                               "; it was killed");
    return;
  }
  if (held_.empty()) return;
  // The worker is killed only for the front job, the one it is working on.
  if (now >= held_.front().job->deadline) {
    lose_worker(
        WorkerErrorKind::TimedOut,
        "no reply within " + ms_text(held_.front().job->timeout) + "; the worker was killed");
    return;
  }
  // Requests behind the first one: their time is up, but the worker is
  // still within the first one's; their replies will be dropped.
  std::lock_guard lock(state_.mutex);
  for (Held& held : held_) {
    if (held.past_due || now < held.job->deadline) continue;
    // The job is kept in held_ so later replies still line up with their requests; past_due stops
    // it being settled twice and drops it from next_due.
    held.past_due = true;
    state_.settle(*held.job, Err{WorkerError{WorkerErrorKind::TimedOut,
                                             "no reply within " + ms_text(held.job->timeout) +
                                                 "; the worker was busy with earlier requests",
                                             std::nullopt,
                                             {}}});
  }
}

// Reads standard error until it ends or until comes, stops on any error, and always flushes the
// last unterminated line with finish().
void WorkerSlot::drain_log(Clock::time_point until) {
  while (!err_ended_ && Clock::now() < until) {
    const WaitOutcome waited = child_->wait({.error = true}, nullptr, until);
    if (waited.error != 0) break;
    if (!waited.ready.error) continue;
    const IoOutcome got = read_log(*child_, log_, err_chunk_);
    if (got.state == IoOutcome::State::Failed) break;
    err_ended_ = got.at_end();
  }
  log_.finish();
}

void WorkerSlot::lose_worker(WorkerErrorKind kind, std::string message) {
  if (kind == WorkerErrorKind::Exited) {
    child_->close_stdin();
    // Its output has ended: it is on its way out. Its own exit status and its
    // last words tell why, so it gets a moment to end by itself.
    const auto until = Clock::now() + state_.options.end_timeout;
    drain_log(until);
    // Gets whatever is left of end_timeout after the drain, never a negative span.
    child_->reap_by(Deadline::after(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - Clock::now(), Clock::duration::zero()))));
  }
  // Killed before its input closes: a worker that sees the end of its input
  // ends by itself, and its status would no longer say that it was stopped.
  const ExitStatus status = child_->kill_and_reap();
  child_->close_stdin();
  // Whatever the worker wrote to standard error before it was killed is read for at most
  // kAfterKillGrace.
  drain_log(Clock::now() + kAfterKillGrace);
  child_.reset();
  // The error keeps the exit status and the last log lines for every held job that fails with it.
  const WorkerError error{kind, std::move(message), status, log_.last_lines()};

  std::size_t requeued = 0;
  {
    std::lock_guard lock(state_.mutex);
    if (greeted_) --state_.serving_slots;
    // Kept so that queued requests that expire while no worker serves can report why.
    state_.last_worker_failure = error;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Job>> back;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      Job& job = *held_[i].job;
      // Jobs already settled, by time-out or cancel, are skipped.
      if (job.stage == Job::Stage::Done) continue;
      // The worker was working on the first one; those behind it only waited.
      if (i == 0) ++job.attempts;
      // A job fails when its deadline has passed or its attempts exceed retries. For example, with
      // retries 1 the front job is requeued after the first loss and failed after the second.
      if (now >= job.deadline || job.attempts > state_.options.retries) {
        state_.settle(job, Err{error});
      } else {
        back.push_back(held_[i].job);
      }
    }
    // The jobs go back to the front of the queue in their held order, ahead of newer requests.
    state_.requeue_front(back);
    requeued = back.size();
    held_.clear();
    load = 0;
    hungry = false;
    greeted_ = false;
    // A worker that answered at least once restarts at once; one that never answered backs off as
    // in start_worker.
    if (answered_) {
      failures_in_row_ = 0;
      start_after_ = now;
    } else {
      ++failures_in_row_;
      const int doublings = std::min(failures_in_row_ - 1, 16);
      start_after_ = now + std::min(state_.options.restart_delay * (1 << doublings),
                                    state_.options.max_restart_delay);
    }
  }
  // Other workers may take what came back at once.
  for (std::size_t i = 0; i < requeued; ++i) {
    // At most one hungry slot is woken per requeued job, and the loop stops when none is left.
    WorkerSlot* other = nullptr;
    {
      std::lock_guard lock(state_.mutex);
      other = state_.claim_hungry_slot(false);
    }
    if (!other) break;
    other->wake();
  }
}

void WorkerSlot::end_worker() {
  // Closes the worker's input, then gives it until end_timeout to close both outputs and exit.
  child_->close_stdin();
  const auto until = Clock::now() + state_.options.end_timeout;
  // Its output is read and dropped, so that it never blocks on a full pipe.
  while ((!out_ended_ || !err_ended_) && Clock::now() < until) {
    const WaitOutcome waited =
        child_->wait({.output = !out_ended_, .error = !err_ended_}, nullptr, until);
    if (waited.error != 0) break;
    if (waited.ready.error) {
      const IoOutcome got = read_log(*child_, log_, err_chunk_);
      // A failed read counts as the end of that stream, so the loop cannot spin on it.
      err_ended_ = got.state == IoOutcome::State::Failed || got.at_end();
    }
    if (waited.ready.output) {
      out_.clear();
      const IoOutcome got = child_->read(ChildStream::Output, out_);
      out_ended_ = got.state == IoOutcome::State::Failed || got.at_end();
    }
  }
  log_.finish();
  child_->reap_by(Deadline::after(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(until - Clock::now(), Clock::duration::zero()))));
  // Runs whether or not the worker exited in time.
  child_->kill_and_reap();
  child_.reset();
}

}  // namespace pictor_kiln::detail
