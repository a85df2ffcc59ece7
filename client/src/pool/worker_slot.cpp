#include "pool/worker_slot.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "engine/reply_reading.hpp"
#include "engine/wording.hpp"
#include "os_error.hpp"

namespace pictor_kiln::detail {

WorkerSlot::WorkerSlot(PoolState& state, std::size_t index,
                       std::function<void(std::size_t)> wake_slot)
    : state_(state),
      index_(index),
      wake_other_(std::move(wake_slot)),
      conversation_([this](std::string_view line) { log_line(line); },
                    state.options().kept_log_lines),
      restarts_(state.options().restart_delay, state.options().max_restart_delay),
      start_after_(Clock::now()) {}

WorkerSlot::~WorkerSlot() {
  join();
}

void WorkerSlot::join() {
  if (thread_.joinable()) thread_.join();
}

void WorkerSlot::start_thread() {
  const std::string slot = "worker slot " + std::to_string(index_);
  if (const int error = wake_.error(); error != 0) {
    state_.slot_unusable(index_,
                         WorkerError{WorkerErrorKind::StartFailed,
                                     "no wake-up signal for " + slot + ": " + os_error_text(error),
                                     std::nullopt,
                                     {}});
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    state_.slot_unusable(index_, WorkerError{WorkerErrorKind::StartFailed,
                                             "cannot start the thread of " + slot + ": " + e.what(),
                                             std::nullopt,
                                             {}});
  }
}

void WorkerSlot::wake() {
  wake_.signal();
}

void WorkerSlot::run() {
  for (;;) {
    if (state_.stopping() && state_.slot_may_stop(index_)) break;
    if (!conversation_.has_worker()) {
      if (Clock::now() < start_after_) {
        wake_.wait_until(start_after_);
        continue;
      }
      start_worker();
      continue;
    }
    if (greeted_) {
      take_work();
      if (state_.stopping() && state_.slot_may_stop(index_)) break;
    }
    step();
  }
  state_.slot_stopped(index_);
  if (conversation_.has_worker()) end_worker();
}

void WorkerSlot::start_worker() {
  greeted_ = false;
  answered_ = false;
  const std::vector<std::string>& command = state_.options().command;
  auto started = conversation_.start(command.front(),
                                     std::vector<std::string>(command.begin() + 1, command.end()),
                                     state_.options().confinement);
  if (!started) {
    state_.worker_failed_to_start(
        index_,
        WorkerError{WorkerErrorKind::StartFailed, std::move(started).error(), std::nullopt, {}});
    start_after_ = deadline_after(Clock::now(), restarts_.pause_after_loss(false));
    return;
  }
  worker_pid_ = conversation_.pid();
  const bool restarted = state_.worker_started(index_);
  report(restarted ? PoolEvent::Kind::WorkerRestarted : PoolEvent::Kind::WorkerStarted);
  greeting_due_ = deadline_after(Clock::now(), state_.options().start_timeout);
}

void WorkerSlot::take_work() {
  PoolState::Taken taken = state_.take_work(index_);
  conversation_.write(taken.packets);
  held_due_ = taken.next_due;
  wake_slot(taken.slot_to_wake);
}

Clock::time_point WorkerSlot::next_due() const {
  return greeted_ ? held_due_ : greeting_due_;
}

void WorkerSlot::step() {
  if (auto stepped = conversation_.step(&wake_, next_due()); !stepped) {
    lose_worker(WorkerErrorKind::Io, std::move(stepped).error());
    return;
  }
  read_replies();
  if (conversation_.has_worker()) check_deadlines();
}

void WorkerSlot::read_replies() {
  if (!greeted_) {
    GreetingReading first = read_greeting(conversation_.output());
    if (first.state == GreetingReading::State::NeedMore) {
      if (conversation_.output_ended())
        lose_worker(WorkerErrorKind::Exited, "the worker ended before its constructor line");
      return;
    }
    if (first.state == GreetingReading::State::Wrong) {
      lose_worker(WorkerErrorKind::BadGreeting, std::move(first.problem));
      return;
    }
    conversation_.consume(first.consumed);
    greeted_ = true;
    state_.worker_greeted(index_);
  }
  for (;;) {
    ReplyReading reply = read_reply(conversation_.output(), state_.options().max_reply_size);
    if (reply.state == ReplyReading::State::NeedMore) break;
    if (reply.state == ReplyReading::State::TooLarge ||
        reply.state == ReplyReading::State::Undecodable) {
      lose_worker(WorkerErrorKind::Protocol, std::move(reply.problem));
      return;
    }
    if (reply.state == ReplyReading::State::Ending) {
      lose_worker(WorkerErrorKind::Exited, state_.holds_work(index_)
                                               ? "the worker ended before replying"
                                               : "the worker ended while idle");
      return;
    }
    conversation_.consume(reply.consumed);
    if (!state_.answer(index_, std::move(reply.response))) {
      lose_worker(WorkerErrorKind::Protocol,
                  "the worker sent a reply that no request was waiting for");
      return;
    }
    answered_ = true;
    restarts_.answered();
  }
  if (conversation_.output_ended()) {
    lose_worker(WorkerErrorKind::Exited, state_.holds_work(index_)
                                             ? "the worker ended before replying"
                                             : "the worker ended while idle");
  }
}

void WorkerSlot::check_deadlines() {
  const auto now = Clock::now();
  if (!greeted_) {
    if (now >= greeting_due_) {
      lose_worker(WorkerErrorKind::TimedOut, "no constructor line from the worker within " +
                                                 ms_text(state_.options().start_timeout) +
                                                 "; it was killed");
    }
    return;
  }
  const PoolState::HeldCheck checked = state_.check_working_deadline(index_, now);
  held_due_ = checked.next_due;
  if (checked.first_overdue) {
    lose_worker(WorkerErrorKind::TimedOut,
                "no reply within " + ms_text(*checked.first_overdue) + "; the worker was killed");
  }
}

void WorkerSlot::lose_worker(WorkerErrorKind kind, std::string message) {
  if (kind == WorkerErrorKind::Exited) {
    // Its output has ended: it is on its way out. Its own exit status and its
    // last words tell why, so it gets a moment to end by itself.
    (void)conversation_.await_end(deadline_after(Clock::now(), state_.options().end_timeout), true);
  }
  const std::optional<ExitStatus> status = conversation_.stop();
  state_.worker_ended();
  if (kind != WorkerErrorKind::TimedOut) {
    message += memory_limit_note(status, state_.options().confinement.memory_limit);
  }
  WorkerError error{kind, std::move(message), status, conversation_.log().last_lines()};
  report(kind == WorkerErrorKind::TimedOut ? PoolEvent::Kind::WorkerKilled
                                           : PoolEvent::Kind::WorkerLost,
         error.summary());

  if (!greeted_) {
    // It never came up: the requests this slot would take next fail now,
    // rather than wait for a worker that may never come up.
    if (kind == WorkerErrorKind::Exited) error.kind = WorkerErrorKind::StartFailed;
    state_.worker_failed_to_start(index_, error);
    start_after_ = deadline_after(Clock::now(), restarts_.pause_after_loss(false));
    return;
  }
  greeted_ = false;
  held_due_ = Clock::time_point::max();
  const std::size_t requeued = state_.worker_lost(index_, error);
  for (std::size_t i = 0; i < requeued; ++i)
    report(PoolEvent::Kind::RequestRetried, error.summary());
  start_after_ = deadline_after(Clock::now(), restarts_.pause_after_loss(answered_));
  // Other workers may take what came back at once.
  for (std::size_t i = 0; i < requeued; ++i) {
    const std::optional<std::size_t> other = state_.claim_hungry_slot();
    if (!other) break;
    wake_slot(other);
  }
}

void WorkerSlot::end_worker() {
  (void)conversation_.await_end(deadline_after(Clock::now(), state_.options().end_timeout), false);
  conversation_.stop();
  state_.worker_ended();
  report(PoolEvent::Kind::WorkerEnded);
}

void WorkerSlot::log_line(std::string_view line) {
  const PoolOptions& options = state_.options();
  if (options.on_log_line) options.on_log_line(index_, line);
  if (options.on_worker_log_line) options.on_worker_log_line(index_, worker_pid_, line);
}

void WorkerSlot::report(PoolEvent::Kind kind, std::string message) {
  const auto& on_event = state_.options().on_event;
  if (!on_event) return;
  try {
    on_event(PoolEvent{kind, index_, worker_pid_, std::move(message)});
  } catch (...) {
    // The caller's to report; the pool goes on as if it had returned.
  }
}

}  // namespace pictor_kiln::detail
