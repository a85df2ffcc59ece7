#include "pool/worker_slot.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/reply_reading.hpp"
#include "engine/wording.hpp"
#include "engine/worker_stdout.hpp"

namespace pictor_kiln::detail {
namespace {

constexpr std::size_t kKeptPacketsCapacity = std::size_t{1} << 20;
// How often a worker kept busy has its resident size read: a read costs
// some microseconds on the thread that serves many workers, as much as a
// short request does.
constexpr auto kMemoryReadInterval = std::chrono::milliseconds(10);

// A started worker's event message: what best effort left out, or nothing.
std::string skipped_message(const std::vector<std::string>& skipped) {
  std::string message;
  for (const std::string& layer : skipped) {
    message += message.empty() ? "confinement skipped: " : ", ";
    message += layer;
  }
  return message;
}

}  // namespace

WorkerSlot::WorkerSlot(PoolState& state, std::size_t index, SlotHost& host)
    : state_(state),
      index_(index),
      host_(host),
      conversation_([this](std::string_view line) { log_line(line); },
                    state.options().kept_log_lines),
      restarts_(state.options().restart_delay, state.options().max_restart_delay),
      start_after_(Clock::now()) {}

Clock::time_point WorkerSlot::due() const {
  switch (phase_) {
    case Phase::Idle:
      return on_demand_ ? Clock::time_point::max() : start_after_;
    case Phase::Talking:
      if (!greeted_) return greeting_due_;
      if (held_ == 0 && !retiring_) {
        return std::min(held_due_, deadline_after(idle_since_, state_.options().idle_timeout));
      }
      return held_due_;
    case Phase::Ending:
    case Phase::Finished:
      break;
  }
  return Clock::time_point::max();
}

void WorkerSlot::turn(StreamSet ready) {
  if (phase_ == Phase::Ending || phase_ == Phase::Finished) return;
  if (phase_ == Phase::Talking) {
    if (ready.output || ready.error || ready.input) {
      if (auto pumped = conversation_.pump(ready); !pumped) {
        lose_worker(WorkerErrorKind::Io, std::move(pumped).error());
        return;
      }
      refill_ahead_of_replies();
      if (phase_ != Phase::Talking) return;
    }
    read_replies();
    if (phase_ == Phase::Talking) check_deadlines();
    if (phase_ == Phase::Ending) return;
  }
  if (state_.stopping() && state_.slot_may_stop(index_)) {
    stop();
    return;
  }
  if (phase_ == Phase::Idle) {
    if (on_demand_) {
      if (!state_.wants_worker(index_)) return;
      on_demand_ = false;
    } else if (Clock::now() < start_after_) {
      return;
    }
    start_worker();
  }
  if (phase_ == Phase::Talking && greeted_) {
    take_work();
    if (state_.stopping() && state_.slot_may_stop(index_)) {
      stop();
      return;
    }
    if (held_ == 0) {
      if (retiring_) {
        recycle_worker(false);
        return;
      }
      if (Clock::now() >= deadline_after(idle_since_, state_.options().idle_timeout) &&
          state_.worker_idled_out(index_)) {
        report(PoolEvent::Kind::WorkerRecycled,
               "it was idle for " + ms_text(state_.options().idle_timeout) + " (idle_timeout)");
        recycle_worker(true);
        return;
      }
    }
    write_ahead();
  }
}

void WorkerSlot::wait_failed(std::string message) {
  if (phase_ == Phase::Talking) lose_worker(WorkerErrorKind::Io, std::move(message));
}

void WorkerSlot::start_worker() {
  greeted_ = false;
  answered_ = false;
  served_ = 0;
  retiring_ = false;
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
  phase_ = Phase::Talking;
  worker_pid_ = conversation_.pid();
  const std::vector<std::string>& skipped = conversation_.child()->confinement_skipped();
  const bool restarted = state_.worker_started(index_, skipped);
  report(restarted ? PoolEvent::Kind::WorkerRestarted : PoolEvent::Kind::WorkerStarted,
         skipped_message(skipped));
  greeting_due_ = deadline_after(Clock::now(), state_.options().start_timeout);
}

void WorkerSlot::take_work(std::size_t replied) {
  if (retiring_) return;
  // A worker near its last request takes only what it has left to answer
  // (the replies not yet read are not counted in served_).
  std::size_t room = state_.options().pipeline_depth + replied;
  if (const std::uint64_t most = state_.options().max_requests_per_worker; most != 0) {
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, most - served_));
  }
  // A full pipeline takes nothing: the pool's lock is left alone.
  if (held_ >= room) return;
  packets_.clear();
  const PoolState::Taken taken = state_.take_work(index_, packets_, room);
  conversation_.write(packets_);
  // One large request's room is not kept for the worker's life.
  if (packets_.capacity() > kKeptPacketsCapacity) std::string().swap(packets_);
  held_due_ = taken.next_due;
  held_ = taken.held;
  wake_slot(taken.slot_to_wake);
}

void WorkerSlot::refill_ahead_of_replies() {
  if (!greeted_ || retiring_ || held_ == 0 || conversation_.output_ended() || state_.stopping())
    return;
  const std::uint64_t max_reply_size = state_.options().max_reply_size;
  std::string_view output = conversation_.output();
  std::size_t replied = 0;
  while (replied < held_) {
    const ReplyScan scan = scan_reply(output, max_reply_size);
    if (scan.state != ReplyScan::State::Packet) break;
    output.remove_prefix(scan.consumed);
    ++replied;
  }
  if (replied == 0) return;
  take_work(replied);
  write_ahead();
}

void WorkerSlot::write_ahead() {
  if (!conversation_.writing()) return;
  if (auto pumped = conversation_.pump({.input = true}); !pumped) {
    lose_worker(WorkerErrorKind::Io, std::move(pumped).error());
  }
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
    idle_since_ = Clock::now();
    state_.worker_greeted(index_);
  }
  // The replies found by one read came at once: the clock is read for the
  // first of them, for the latencies and the clock of the next request.
  std::optional<Clock::time_point> read_at;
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
    ++served_;
    if (!read_at) read_at = Clock::now();
    std::string recycled_because = retiring_ ? std::string() : recycle_reason(*read_at);
    const bool last = !recycled_because.empty();
    const std::optional<Clock::time_point> next_due =
        state_.answer(index_, std::move(reply.response), last, *read_at, announcements_);
    if (!next_due) {
      lose_worker(WorkerErrorKind::Protocol,
                  "the worker sent a reply that no request was waiting for");
      return;
    }
    if (last) {
      retiring_ = true;
      report(PoolEvent::Kind::WorkerRecycled, std::move(recycled_because));
    }
    held_due_ = *next_due;
    if (--held_ == 0) idle_since_ = *read_at;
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
  // held_due_ is the pool's own figure, kept fresh by every take and
  // answer: before it, nothing can be overdue, and the pool's lock is left alone.
  if (now < held_due_) return;
  const PoolState::HeldCheck checked = state_.check_working_deadline(index_, now);
  held_due_ = checked.next_due;
  if (checked.first_overdue) {
    lose_worker(WorkerErrorKind::TimedOut,
                "no reply within " + ms_text(*checked.first_overdue) + "; the worker was killed");
  }
}

void WorkerSlot::lose_worker(WorkerErrorKind kind, std::string message) {
  phase_ = Phase::Ending;
  host_.unwatch(index_);
  // Filled aside, read once `then` runs on the slot's thread.
  auto status = std::make_shared<std::optional<ExitStatus>>();
  const bool exited = kind == WorkerErrorKind::Exited;
  host_.end_aside(
      index_,
      [this, exited, status] {
        if (exited) {
          // Its output has ended: it is on its way out. Its own exit status and
          // its last words tell why, so it gets a moment to end by itself.
          (void)conversation_.await_end(deadline_after(Clock::now(), state_.options().end_timeout),
                                        true);
        }
        *status = conversation_.stop();
      },
      [this, kind, message = std::move(message), status] { worker_gone(kind, message, *status); });
}

void WorkerSlot::worker_gone(WorkerErrorKind kind, std::string message,
                             std::optional<ExitStatus> status) {
  phase_ = Phase::Idle;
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
  held_ = 0;
  const std::size_t requeued = state_.worker_lost(index_, error);
  for (std::size_t i = 0; i < requeued; ++i) {
    report(PoolEvent::Kind::RequestRetried, error.summary());
  }
  start_after_ = deadline_after(Clock::now(), restarts_.pause_after_loss(answered_));
  // Other workers may take what came back at once.
  for (std::size_t i = 0; i < requeued; ++i) {
    const std::optional<std::size_t> other = state_.claim_hungry_slot();
    if (!other) break;
    wake_slot(other);
  }
}

std::string WorkerSlot::recycle_reason(Clock::time_point now) {
  const PoolOptions& options = state_.options();
  if (options.max_requests_per_worker != 0 && served_ >= options.max_requests_per_worker) {
    return "it gave its " + std::to_string(served_) + " replies (max_requests_per_worker)";
  }
  if (options.max_worker_memory == 0) return {};
  // Read as the reply comes, when the worker holds nothing else, and while
  // it is kept busy (at work on the next request already) at most once per
  // kMemoryReadInterval.
  if (held_ > 1 && now < memory_read_after_) return {};
  memory_read_after_ = now + kMemoryReadInterval;
  const std::optional<std::uint64_t> resident = conversation_.child()->resident_bytes();
  if (!resident || *resident <= options.max_worker_memory) return {};
  return "its resident size, " + std::to_string(*resident) + " bytes, is above " +
         std::to_string(options.max_worker_memory) + " (max_worker_memory)";
}

void WorkerSlot::recycle_worker(bool idled_out) {
  end_worker([this, idled_out] {
    state_.worker_retired(index_);
    phase_ = Phase::Idle;
    greeted_ = false;
    held_due_ = Clock::time_point::max();
    // Not a restart: no pause, and the restart schedule is left as it is.
    start_after_ = Clock::now();
    on_demand_ = idled_out;
  });
}

void WorkerSlot::stop() {
  state_.slot_stopped(index_);
  if (phase_ != Phase::Talking) {
    phase_ = Phase::Finished;
    return;
  }
  end_worker([this] {
    state_.worker_ended();
    report(PoolEvent::Kind::WorkerEnded);
    phase_ = Phase::Finished;
  });
}

void WorkerSlot::end_worker(std::function<void()> then) {
  phase_ = Phase::Ending;
  host_.unwatch(index_);
  // Closed here rather than aside, so that every worker of a stopping pool
  // sees the end of its input at once, however long the others take to end.
  conversation_.close_input();
  host_.end_aside(
      index_,
      [this] {
        (void)conversation_.await_end(deadline_after(Clock::now(), state_.options().end_timeout),
                                      false);
        conversation_.stop();
      },
      std::move(then));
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
