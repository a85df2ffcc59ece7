/*
 * Validates pool options before anything starts. It fills in defaults for an empty command and for
 * zero workers, and turns a zero idle_timeout into an unbounded one. Every refusal throws
 * std::invalid_argument with the message "PoolOptions::<field> = <value>: <reason>".
 */
#include "pool/options_check.hpp"

#include <stdexcept>
#include <string>

#include "engine/wording.hpp"
#include "pictor_kiln/installed_worker.hpp"
#include "pictor_kiln/usable_cpus.hpp"

namespace pictor_kiln::detail {
namespace {

[[noreturn]] void refuse(const std::string& field, const std::string& value,
                         const std::string& why) {
  throw std::invalid_argument("PoolOptions::" + field + " = " + value + ": " + why);
}

void check_positive(const char* field, std::chrono::milliseconds span) {
  if (span <= std::chrono::milliseconds::zero()) refuse(field, ms_text(span), "must be positive");
}

}  // namespace

PoolOptions checked_options(PoolOptions options) {
  // Filled in first, so the default command faces the same empty-name check as a given one.
  if (options.command.empty()) options.command = default_worker_command();
  if (options.command.front().empty()) {
    refuse("command[0]", "\"\"", "the command must name the program to start");
  }
  if (options.pipeline_depth == 0) {
    refuse("pipeline_depth", "0", "a worker must be able to hold at least one request");
  }
  if (options.retries < 0) {
    refuse("retries", std::to_string(options.retries), "must not be negative");
  }
  check_positive("start_timeout", options.start_timeout);
  check_positive("end_timeout", options.end_timeout);
  check_positive("queue_timeout", options.queue_timeout);
  if (options.restart_delay < std::chrono::milliseconds::zero()) {
    refuse("restart_delay", ms_text(options.restart_delay), "must not be negative");
  }
  // Equal delays pass; only a maximum below the starting delay is refused, for example 100 ms
  // against 500 ms.
  if (options.max_restart_delay < options.restart_delay) {
    refuse("max_restart_delay", ms_text(options.max_restart_delay),
           "must not be below restart_delay (" + ms_text(options.restart_delay) + ")");
  }
  if (options.idle_timeout < std::chrono::milliseconds::zero()) {
    refuse("idle_timeout", ms_text(options.idle_timeout), "must not be negative");
  }
  // Zero is the user's word for never, as for the other recycling limits.
  if (options.idle_timeout == std::chrono::milliseconds::zero()) {
    // This runs after the negative check, so zero passes that check before it is widened.
    options.idle_timeout = std::chrono::milliseconds::max();
  }
  // Resolved last, once every check has passed.
  if (options.workers == 0) options.workers = usable_cpu_count();
  return options;
}

}  // namespace pictor_kiln::detail
