// ReplyOutput: kiln-send's standard output, where the replies go, buffered
// and checked. A reply that cannot be written is a failure of the run: the
// first failed write is kept, nothing is written after it, and the caller
// stops.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pictor_kiln/messages.hpp"

namespace kiln::send {

class ReplyOutput {
 public:
  // `closed`: standard output was closed when kiln-send started, so every
  // write fails as it would have.
  explicit ReplyOutput(bool closed) {
    if (closed) failure_ = "standard output is closed";
  }

  // Adds one line (without its line end); writes the buffer out once it is
  // large. False once writing has failed.
  bool add_line(std::string_view line);
  // Adds a reply's JSON line (see pictor_kiln/protocol/json_form.hpp),
  // printed straight into the buffer.
  bool add_reply(const pictor_kiln::Response& reply);
  // Writes out everything added. False once writing has failed.
  bool flush();
  bool pending() const { return !buffer_.empty(); }

  // Why writing failed, in the system's words: "No space left on device".
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::string buffer_;
  std::optional<std::string> failure_;
};

// Writes all of `bytes` to `fd`, waiting while a non-blocking one is full;
// the error is the system's code. Shared with the standard error side.
int write_all(int fd, std::string_view bytes);

}  // namespace kiln::send
