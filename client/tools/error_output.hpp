// ErrorOutput: kiln-send's standard error, shared by the pool's threads (the
// workers' log lines), the main thread (kiln-send's own messages) and the
// progress line. Thread-safe. Whole lines go out; log lines are gathered
// and written a batch at a time, always before a message that follows them.
// Writes to standard error are not checked: there is nowhere left to say
// that they failed, and the exit status tells the outcome anyway.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace kiln_send {

class ErrorOutput {
 public:
  // `show_progress`: standard error is a terminal, where a progress line is
  // kept at the bottom, redrawn in place.
  explicit ErrorOutput(bool show_progress) : show_progress_(show_progress) {}

  // Adds one of a worker's log lines, written with the next batch.
  void log_line(std::string_view line);
  // Writes "kiln-send: " and `text` as one line, after the log lines before it.
  void message(std::string_view text);
  // Writes `text` as it is, as one line, after the log lines before it.
  void plain_line(std::string_view text);
  // Writes out the log lines gathered so far.
  void flush();
  // Replaces the progress line (shown only on a terminal).
  void show_progress(std::string line);
  // Removes the progress line for good.
  void clear_progress();
  // The same, unless another thread is writing (perhaps stuck on a full
  // standard error): for the way out on a signal, which must not wait.
  void clear_progress_unless_busy();

 private:
  void flush_locked();
  void wipe_progress_locked();
  void write_locked(std::string text);

  std::mutex mutex_;
  const bool show_progress_;
  std::string logs_;      // guarded by mutex_
  std::string progress_;  // guarded by mutex_: the line on screen
};

// Whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace kiln_send
