// ErrorOutput: kiln-send's standard error, shared by the pool's threads (the
// workers' log lines), the main thread (kiln-send's own messages) and the
// progress line. Thread-safe. Whole lines go out; log lines are gathered
// and written a batch at a time, always before a message that follows them.
// Writes to standard error are not checked: there is nowhere left to say
// that they failed, and the exit status tells the outcome anyway.
#pragma once

#include <string>
#include <string_view>

#include "pictor_kiln/protocol/thread_annotations.hpp"

namespace kiln::send {

class ErrorOutput {
 public:
  // `show_progress`: standard error is a terminal, where a progress line is
  // kept at the bottom, redrawn in place.
  explicit ErrorOutput(bool show_progress) : show_progress_(show_progress) {}

  bool shows_progress() const { return show_progress_; }

  // Adds one of a worker's log lines, written with the next batch. True when
  // it starts a batch: nothing else waits to be written, and someone must
  // see to the write (flush()).
  bool log_line(std::string_view line) KILN_EXCLUDES(mutex_);
  // Writes "kiln-send: " and `text` as one line, after the log lines before it.
  void message(std::string_view text) KILN_EXCLUDES(mutex_);
  // Writes `text` as it is, as one line, after the log lines before it.
  void plain_line(std::string_view text) KILN_EXCLUDES(mutex_);
  // Writes out the log lines gathered so far.
  void flush() KILN_EXCLUDES(mutex_);
  // Replaces the progress line (shown only on a terminal).
  void show_progress(std::string line) KILN_EXCLUDES(mutex_);
  // Removes the progress line for good.
  void clear_progress() KILN_EXCLUDES(mutex_);
  // The same, unless another thread is writing (perhaps stuck on a full
  // standard error): for the way out on a signal, which must not wait.
  void clear_progress_unless_busy() KILN_EXCLUDES(mutex_);

 private:
  void flush_locked() KILN_REQUIRES(mutex_);
  void wipe_progress_locked() KILN_REQUIRES(mutex_);
  void write_locked(std::string text) KILN_REQUIRES(mutex_);

  kiln::Mutex mutex_;
  const bool show_progress_;
  std::string logs_ KILN_GUARDED_BY(mutex_);
  std::string progress_ KILN_GUARDED_BY(mutex_);  // the line on screen
};

// Whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace kiln::send
