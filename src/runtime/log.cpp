#include "runtime/log.hpp"

#include "platform/stdio.hpp"
#include "runtime/abnormal_stop.hpp"

namespace kiln {

namespace {

// Large enough for every ordinary line to go out in one write.
constexpr std::size_t kDrainThreshold = 64 * 1024;

void write_or_stop(void*, std::string_view text) {
  auto written = write_all_stderr(text);
  if (!written) {
    std::string message = "failed printing to stderr: ";
    message += to_text(written.error());
    stop_abnormally(message);
  }
}

// Only the main thread logs; the buffer is reused from line to line.
thread_local TextBuffer t_line(&write_or_stop, nullptr, kDrainThreshold);

}  // namespace

namespace detail {

TextBuffer& begin_log_line() {
  t_line.clear();
  t_line.append(kLogPrefix);
  return t_line;
}

void end_log_line(TextBuffer& line) {
  line.push_back('\n');
  line.drain();
}

}  // namespace detail

void log_line(std::string_view text) {
  log_line_with([text](TextBuffer& out) { out.append(text); });
}

}  // namespace kiln
