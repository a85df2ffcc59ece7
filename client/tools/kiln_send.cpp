// kiln-send: sends requests given as JSON to a pool of pictor-kiln workers and
// prints the replies as JSON, in request order. See kHelpText in
// send_options.cpp.
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "end_of_input_line.hpp"
#include "error_json.hpp"
#include "error_output.hpp"
#include "fd_budget.hpp"
#include "housekeeping.hpp"
#include "pending_request.hpp"
#include "pictor_kiln/protocol/json_form.hpp"
#include "pictor_kiln/usable_cpus.hpp"
#include "pictor_kiln/version.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "progress.hpp"
#include "reply_output.hpp"
#include "request_reader.hpp"
#include "send_options.hpp"
#include "shared_pool.hpp"
#include "standard_fds.hpp"
#include "stats_json.hpp"
#include "utf8_arguments.hpp"
#include "worker_location.hpp"

namespace {

using kiln::send::ErrorOutput;
using kiln::send::PendingRequest;
using kiln::send::RequestPlace;
using kiln::send::SharedPool;

constexpr int kAllAnswered = 0;
constexpr int kSomeFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kNoWorkerStarted = 3;
constexpr int kOutputFailed = 4;  // the replies could not be written

// A failure that says no worker could be started at all, rather than
// anything about the request.
bool is_start_failure(const pictor_kiln::WorkerError& error) {
  return error.kind == pictor_kiln::WorkerErrorKind::StartFailed ||
         error.kind == pictor_kiln::WorkerErrorKind::BadGreeting;
}

// "request 3" or "request 3 (line 5)".
std::string name_of(const RequestPlace& place) {
  std::string name = "request " + std::to_string(place.request);
  if (place.line) name += " (line " + std::to_string(*place.line) + ")";
  return name;
}

// Prints the outcome of each request in request order, and keeps the score.
class Printer {
 public:
  // `stopping`: a signal is ending the run, and the requests it fails with
  // ShutDown are not failures to print.
  Printer(kiln::send::ReplyOutput& out, ErrorOutput& err, kiln::send::Progress& progress,
          bool fail_fast, const std::atomic<bool>& stopping)
      : out_(out), err_(err), progress_(progress), fail_fast_(fail_fast), stopping_(stopping) {}

  // Waits for the oldest pending request and prints its reply, or its error
  // as a JSON object in its place; false when the run must stop, with
  // `status` set.
  bool print_oldest(std::deque<PendingRequest>& pending) {
    if (const auto& ticket = pending.front().ticket;
        ticket && !ticket->wait_for(std::chrono::milliseconds(0))) {
      // The replies so far go out before a wait, so that a slow request
      // does not hold back the ones before it.
      if (!out_.flush()) return output_failed();
    }
    const PendingRequest oldest = std::move(pending.front());
    pending.pop_front();
    if (!oldest.ticket) {
      const std::string complaint = name_of(oldest.place) + ": not a valid request, not sent: ";
      if (fail_fast_) return stop(complaint + oldest.invalid, kBadUsage);
      err_.message(complaint + oldest.invalid);
      progress_.failed();
      return print(kiln::send::invalid_request_json(oldest.place, oldest.invalid));
    }
    const pictor_kiln::RequestResult reply = oldest.ticket->get();
    if (stopping_) return false;
    if (!reply) {
      // The workers' log lines have been passed on already; the summary
      // names the exit status.
      const std::string complaint = name_of(oldest.place) + ": " + reply.error().summary();
      ++sent_and_failed_;
      if (is_start_failure(reply.error())) ++start_failures_;
      if (fail_fast_) return stop(complaint, failed_status());
      err_.message(complaint);
      progress_.failed();
      return print(kiln::send::error_json(oldest.place, reply.error()));
    }
    progress_.answered();
    ++answered_;
    return out_.add_reply(reply.value()) || output_failed();
  }

  // Writes out what is left; false when that failed.
  bool finish() { return out_.flush() || output_failed(); }
  bool flush() { return finish(); }

  int status() const { return status_; }
  int final_status() const { return progress_.failures() > 0 ? failed_status() : kAllAnswered; }

 private:
  // The status of a run where something failed: whether any worker could
  // be started at all.
  int failed_status() const {
    const bool none_started =
        answered_ == 0 && sent_and_failed_ > 0 && start_failures_ == sent_and_failed_;
    return none_started ? kNoWorkerStarted : kSomeFailed;
  }

  bool print(const std::string& line) { return out_.add_line(line) || output_failed(); }

  bool output_failed() {
    err_.message("cannot write the replies to standard output: " + *out_.failure());
    status_ = kOutputFailed;
    return false;
  }

  // Today's --fail-fast: the replies before it, then the message.
  bool stop(const std::string& complaint, int status) {
    status_ = status;
    if (!out_.flush()) return output_failed();
    err_.message(complaint);
    return false;
  }

  kiln::send::ReplyOutput& out_;
  ErrorOutput& err_;
  kiln::send::Progress& progress_;
  const bool fail_fast_;
  const std::atomic<bool>& stopping_;
  int status_ = kAllAnswered;
  std::size_t answered_ = 0;
  std::size_t sent_and_failed_ = 0;  // requests sent that failed
  std::size_t start_failures_ = 0;   // of those, the ones no worker could be started for
};

// Sends the requests of `source` and prints their replies, reading them on
// a thread of their own; true when that thread is left blocked in a read
// (see RequestReader::stop).
bool send_requests(SharedPool& pool, Printer& printer, kiln::send::RequestSource source,
                   std::chrono::milliseconds timeout, kiln::send::ReadAhead read_ahead,
                   bool fail_fast, int& status) {
  kiln::send::RequestReader reader(pool, std::move(source), timeout, read_ahead, fail_fast);
  std::deque<PendingRequest> pending;
  status = kAllAnswered;
  for (;;) {
    if (pending.empty()) {
      // Replies gather while lines come quickly, and go out before a longer
      // wait for input.
      bool more = reader.take(pending, std::chrono::milliseconds(2));
      if (pending.empty() && more) {
        if (!printer.flush()) {
          status = printer.status();
          break;
        }
        more = reader.take(pending, std::nullopt);
      }
      if (!more && pending.empty()) {
        status = printer.finish() ? printer.final_status() : printer.status();
        break;
      }
    } else {
      // What else is there: the more pending, the further a wait can look ahead.
      (void)reader.take(pending, std::chrono::milliseconds(0));
    }
    if (!printer.print_oldest(pending)) {
      status = printer.status();
      break;
    }
    reader.printed();
  }
  // What is still on its way fails with ShutDown, which the reader may be
  // waiting for.
  pool.close();
  return reader.stop();
}

// How many workers to run: as asked, or one per processor (no more than
// there are request arguments), within the limit of open files. Nothing,
// with a message, when what was asked for does not fit.
std::optional<std::size_t> choose_workers(const kiln::send::SendOptions& options,
                                          ErrorOutput& err) {
  std::size_t workers = options.workers;
  if (workers == 0) {
    workers = pictor_kiln::usable_cpu_count();
    if (!options.requests.empty()) workers = std::min(workers, options.requests.size());
  }
  const kiln::send::FdBudget budget = kiln::send::fit_workers(workers);
  if (budget.workers_that_fit >= workers) return workers;
  if (options.workers == 0 && budget.workers_that_fit > 0) return budget.workers_that_fit;
  const bool none_fits = budget.workers_that_fit == 0;
  err.message(std::to_string(workers) + (workers == 1 ? " worker needs" : " workers need") +
              " up to " + std::to_string(kiln::send::kFdsPerWorker) +
              (workers == 1 ? " open files" : " open files each") + " and kiln-send keeps " +
              std::to_string(kiln::send::kOwnFds) + " of its own; it may open " +
              std::to_string(budget.limit) + " (ulimit -n): " +
              (none_fits ? std::string("no worker fits. Raise the limit")
                         : "at most " + std::to_string(budget.workers_that_fit) +
                               " fit. Ask for fewer with --workers, or raise the limit") +
              " (ulimit -n).");
  return std::nullopt;
}

// How each worker is started: --command, or --worker, or the worker beside
// kiln-send.
std::vector<std::string> worker_command(const kiln::send::SendOptions& options,
                                        const std::vector<std::string>& arguments) {
  if (!options.command.empty()) return options.command;
  return {options.worker.value_or(
      kiln::send::default_worker_path(arguments.empty() ? "" : arguments.front().c_str()))};
}

// The pool would keep trying to start a worker that is not there until the
// first request's time ran out; this says so at once instead. A program given
// by its name alone is looked up by the pool.
std::optional<std::string> why_command_cannot_start(const std::vector<std::string>& command) {
  const std::string& program = command.front();
  if (!kiln::send::names_a_path(program)) return std::nullopt;
  if (const auto reason = kiln::send::why_worker_cannot_start(program)) {
    return "cannot start " + program + ": " + *reason;
  }
  return std::nullopt;
}

// Stopped by a signal: what the workers started goes with them at once, the
// pool reaps them (killing again any worker it starts meanwhile), and
// kiln-send ends as the signal says.
[[noreturn]] void end_on_signal(SharedPool& pool, ErrorOutput& err, std::atomic<bool>& stopping,
                                int signal) {
  stopping = true;
  err.clear_progress_unless_busy();
  std::atomic<bool> closed_pool{false};
  std::thread closer;
  try {
    closer = std::thread([&] {
      pool.close();
      closed_pool = true;
    });
  } catch (const std::system_error&) {
    // No thread to spare: the groups are killed all the same, unreaped.
  }
  // Once the groups are killed nothing is left running; reaping is a
  // courtesy that a thread stuck in a write to standard error must not hold
  // up (the system reaps what is left when kiln-send is gone).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!closed_pool && std::chrono::steady_clock::now() < give_up) {
    kiln::send::kill_child_process_groups();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (closed_pool) {
    closer.join();
  } else if (closer.joinable()) {
    closer.detach();
  }
  std::_Exit(128 + signal);
}

int run(const std::vector<std::string>& arguments, const kiln::send::ClosedStandardFds& closed) {
  kiln::send::ReplyOutput out(closed.output);
  std::vector<const char*> argument_pointers;
  for (const std::string& argument : arguments) argument_pointers.push_back(argument.c_str());
  auto parsed = kiln::send::parse_send_options(static_cast<int>(argument_pointers.size()),
                                               argument_pointers.data());
  const kiln::send::SendOptions* options_given = parsed ? &parsed.value() : nullptr;
  ErrorOutput err(options_given && options_given->progress ? *options_given->progress
                                                           : kiln::send::stderr_is_terminal());
  if (!parsed) {
    err.message(parsed.error() + " (see kiln-send --help)");
    return kBadUsage;
  }
  const kiln::send::SendOptions& options = parsed.value();
  const auto print_text = [&](std::string_view text) {
    if (out.add_line(text) && out.flush()) return kAllAnswered;
    err.message("cannot write to standard output: " + *out.failure());
    return kOutputFailed;
  };
  if (options.help) {
    std::string_view help = kiln::send::kHelpText;
    help.remove_suffix(1);  // its last line end
    return print_text(help);
  }
  if (options.version) return print_text(std::string("kiln-send ") + pictor_kiln::version());

  // Every request argument is checked before anything is started.
  for (std::size_t i = 0; i < options.requests.size(); ++i) {
    auto request = kiln::request_from_json(options.requests[i]);
    if (!request) {
      err.message("request " + std::to_string(i + 1) +
                  ": not a valid request, nothing sent: " + request.error());
      return kBadUsage;
    }
  }
  if (closed.output) {
    err.message("standard output is closed: the replies would be lost; nothing sent");
    return kOutputFailed;
  }

  std::vector<std::string> command = worker_command(options, arguments);
  if (const auto reason = why_command_cannot_start(command)) {
    err.message(*reason);
    return kNoWorkerStarted;
  }
  const auto workers = choose_workers(options, err);
  if (!workers) return kBadUsage;

  kiln::send::Progress progress(options.requests.empty()
                                    ? std::nullopt
                                    : std::optional<std::size_t>(options.requests.size()));
  SharedPool pool;
  std::atomic<bool> stopping{false};
  const auto on_signal = [&](int signal) { end_on_signal(pool, err, stopping, signal); };
  const auto tick = [&] {
    const std::string line = err.shows_progress() ? progress.line_if_due() : std::string();
    if (line.empty()) {
      err.flush();
    } else {
      err.show_progress(line);
    }
  };
  // The progress line is redrawn as it changes, a few times a second; with
  // none shown, the helper wakes for log lines alone.
  const auto redraw = err.shows_progress()
                          ? std::optional<std::chrono::milliseconds>(kiln::send::kProgressRedraw)
                          : std::nullopt;
  int status = kAllAnswered;
  bool left_reading = false;
  {
    kiln::send::Housekeeping housekeeping(tick, redraw, on_signal);
    // The workers' log lines, without the one each writes when its input is
    // closed on purpose: at the end, or to replace it.
    kiln::send::EndOfInputLine log_lines(*workers, [&err, &housekeeping](std::string_view line) {
      if (err.log_line(line)) housekeeping.wake();
    });
    pictor_kiln::PoolOptions pool_options;
    pool_options.command = std::move(command);
    pool_options.workers = *workers;
    pool_options.pipeline_depth = options.pipeline_depth;
    pool_options.retries = options.retries;
    pool_options.start_timeout = options.timeout;
    pool_options.max_requests_per_worker = options.max_requests_per_worker;
    pool_options.idle_timeout = options.idle_timeout;
    pool_options.max_worker_memory = options.max_worker_memory;
    pool_options.confinement = options.confinement;
    if (!options.quiet) {
      pool_options.on_worker_log_line = [&log_lines](std::size_t slot, std::int64_t pid,
                                                     std::string_view line) {
        log_lines.line(slot, pid, line);
      };
      pool_options.on_event = [&log_lines](const pictor_kiln::PoolEvent& event) {
        if (event.kind == pictor_kiln::PoolEvent::Kind::WorkerRecycled) {
          log_lines.input_closing(event.slot, event.worker_pid);
        }
      };
    }
    const kiln::send::ReadAhead read_ahead =
        kiln::send::read_ahead_for(pool_options.workers, pool_options.pipeline_depth);

    pool.open(pool_options, [&log_lines] { log_lines.inputs_closing(); });
    Printer printer(out, err, progress, options.fail_fast, stopping);
    kiln::send::RequestSource source = options.requests.empty()
                                           ? kiln::send::lines_of(std::cin)
                                           : kiln::send::arguments_of(options.requests);
    left_reading = send_requests(pool, printer, std::move(source), options.timeout, read_ahead,
                                 options.fail_fast, status);
    pool.close();
  }
  err.clear_progress();
  if (options.stats) {
    err.plain_line(kiln::send::stats_json(pool.final_stats(), progress.elapsed_seconds()));
  }
  // The thread reading standard input cannot be stopped in its read; what
  // it would touch at exit is not there to touch.
  if (left_reading) std::_Exit(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file or starts a thread.
  const kiln::send::ClosedStandardFds closed = kiln::send::reserve_standard_fds();
  kiln::send::block_termination_signals();
#ifndef _WIN32
  // A reader of the replies that goes away is a failed write, said as such,
  // and the workers are ended as at any other failure.
  ::signal(SIGPIPE, SIG_IGN);
  // The same for a write beyond the limit of file size (ulimit -f): EFBIG,
  // said, instead of a silent death with the replies cut mid-line.
  ::signal(SIGXFSZ, SIG_IGN);
#endif
  std::ios::sync_with_stdio(false);
  try {
    return run(kiln::send::utf8_arguments(argc, argv), closed);
  } catch (const std::exception& e) {
    // The system refused a thread or memory: said, not std::terminate.
    ErrorOutput(false).message(std::string("stopped: ") + e.what());
    return kSomeFailed;
  }
}
