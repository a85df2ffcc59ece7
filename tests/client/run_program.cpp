/*
 * Runs a program under a deadline, waiting on whichever of its pipes are still open. Each ready
 * output pipe is drained into the result, and what remains of `input` is written whenever stdin is
 * ready. The loop ends once both output pipes have reached their end or the deadline passes. The
 * child is then reaped by the same deadline, or killed, reaped and marked as killed. A program
 * that cannot be started throws.
 */
#include "run_program.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "child_process.hpp"

namespace client_test {

using pictor_kiln::detail::ChildProcess;
using pictor_kiln::detail::ChildStream;
using pictor_kiln::detail::Deadline;
using pictor_kiln::detail::IoOutcome;
using pictor_kiln::detail::WaitOutcome;

ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                       std::string_view input, std::chrono::milliseconds limit) {
  auto spawned = ChildProcess::spawn(program, arguments);
  if (!spawned) throw std::runtime_error(spawned.error());
  ChildProcess child = std::move(spawned).value();
  ProgramRun run;
  const Deadline deadline = Deadline::after(limit);
  bool out_open = true;
  bool err_open = true;
  // Closing stdin at once lets a program that reads it see its end instead of waiting forever.
  if (input.empty()) child.close_stdin();

  while ((out_open || err_open) && !deadline.passed()) {
    const WaitOutcome waited = child.wait(
        {.output = out_open, .error = err_open, .input = !input.empty()}, nullptr, deadline.when());
    if (waited.error != 0) break;
    const auto drain = [&](ChildStream stream, bool ready, std::string& into, bool& open) {
      if (!open || !ready) return;
      const IoOutcome got = child.read(stream, into);
      // A failed read closes the stream just as its end does, so the loop never waits on that pipe
      // again.
      if (got.state == IoOutcome::State::Failed || got.at_end()) open = false;
    };
    drain(ChildStream::Output, waited.ready.output, run.out, out_open);
    drain(ChildStream::Error, waited.ready.error, run.err, err_open);
    if (!input.empty() && waited.ready.input) {
      const IoOutcome put = child.write(input);
      // A partial write drops only the bytes moved; the rest is written on a later ready round.
      if (put.state == IoOutcome::State::Moved) input.remove_prefix(put.count);
      // A closed or failed stdin discards the rest of the input, so stdin is closed and no further
      // writes are tried.
      if (put.state == IoOutcome::State::Closed || put.state == IoOutcome::State::Failed) {
        input = {};
      }
      if (input.empty()) child.close_stdin();
    }
  }
  // Reaping uses the same deadline, so reading and exiting together stay within `limit`.
  if (!child.reap_by(deadline)) {
    run.killed_after_limit = true;
    run.status = child.kill_and_reap();
  } else {
    run.status = *child.exit_status();
  }
  return run;
}

}  // namespace client_test
