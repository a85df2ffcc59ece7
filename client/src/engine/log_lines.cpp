#include "engine/log_lines.hpp"

#include <utility>

namespace pictor_kiln::detail {

void LogLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    partial_.append(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (partial_.ends_with('\r')) partial_.pop_back();
    deliver(std::exchange(partial_, std::string()));
  }
}

void LogLines::finish() {
  if (!partial_.empty()) deliver(std::exchange(partial_, std::string()));
}

void LogLines::clear() {
  partial_.clear();
  last_.clear();
}

void LogLines::deliver(std::string line) {
  if (sink_) {
    try {
      sink_(line);
    } catch (...) {
      // Dropped on purpose; see the header.
    }
  }
  if (kept_ == 0) return;
  if (last_.size() == kept_) last_.pop_front();
  last_.push_back(std::move(line));
}

}  // namespace pictor_kiln::detail
