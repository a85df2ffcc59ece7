// Passing what a worker writes to its standard error on, line by line.
#pragma once

#include <string>

#include "child_process.hpp"
#include "log_lines.hpp"

namespace pictor_kiln::detail {

// Reads what the worker's standard error holds now and feeds it to `log`; at
// the end of the stream the last unterminated line goes out too. `chunk` is
// the caller's scratch space, kept so that reads reuse its memory.
inline IoOutcome read_log(ChildProcess& child, LogLines& log, std::string& chunk) {
  chunk.clear();
  const IoOutcome got = child.read(ChildStream::Error, chunk);
  if (got.state == IoOutcome::State::Failed) return got;
  log.feed(chunk);
  if (got.at_end()) log.finish();
  return got;
}

}  // namespace pictor_kiln::detail
