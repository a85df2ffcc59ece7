#include "error_output.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "reply_output.hpp"

namespace kiln::send {
namespace {

// Log lines are written at the latest when this much has gathered.
constexpr std::size_t kLogBatch = 32 * 1024;

// Takes the cursor back over a line of `width` characters, blanking it.
std::string wipe_text(std::size_t width) {
  if (width == 0) return {};
  return "\r" + std::string(width, ' ') + "\r";
}

}  // namespace

bool stderr_is_terminal() {
#ifdef _WIN32
  return ::_isatty(2) != 0;
#else
  return ::isatty(2) != 0;
#endif
}

bool ErrorOutput::log_line(std::string_view line) {
  kiln::MutexLock lock(mutex_);
  const bool starts_batch = logs_.empty();
  logs_.append(line);
  logs_.push_back('\n');
  if (logs_.size() >= kLogBatch) flush_locked();
  return starts_batch;
}

void ErrorOutput::message(std::string_view text) {
  kiln::MutexLock lock(mutex_);
  logs_.append("kiln-send: ");
  logs_.append(text);
  logs_.push_back('\n');
  flush_locked();
}

void ErrorOutput::plain_line(std::string_view text) {
  kiln::MutexLock lock(mutex_);
  logs_.append(text);
  logs_.push_back('\n');
  flush_locked();
}

void ErrorOutput::flush() {
  kiln::MutexLock lock(mutex_);
  flush_locked();
}

void ErrorOutput::flush_locked() {
  if (logs_.empty()) return;
  std::string text = std::move(logs_);
  logs_.clear();
  write_locked(std::move(text));
}

// Lines go above the progress line: it is wiped, the lines written, and it
// is drawn again below them.
void ErrorOutput::write_locked(std::string text) {
  if (!progress_.empty()) {
    text.insert(0, wipe_text(progress_.size()));
    text.append(progress_);
  }
  (void)write_all(2, text);
}

void ErrorOutput::show_progress(std::string line) {
  if (!show_progress_) return;
  kiln::MutexLock lock(mutex_);
  std::string text = wipe_text(progress_.size());
  text.append(logs_);
  logs_.clear();
  text.append(line);
  progress_ = std::move(line);
  (void)write_all(2, text);
}

void ErrorOutput::clear_progress() {
  kiln::MutexLock lock(mutex_);
  flush_locked();
  wipe_progress_locked();
}

void ErrorOutput::clear_progress_unless_busy() {
  if (!mutex_.try_lock()) return;
  wipe_progress_locked();
  mutex_.unlock();
}

void ErrorOutput::wipe_progress_locked() {
  if (progress_.empty()) return;
  const std::string wipe = wipe_text(progress_.size());
  progress_.clear();
  (void)write_all(2, wipe);
}

}  // namespace kiln::send
