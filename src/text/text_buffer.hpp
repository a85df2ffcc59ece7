// TextBuffer: where text forms are written.
//
// Text forms (errors, messages, quoted text) append to a TextBuffer. Held in
// memory it simply grows. A log line gives it a drain: once the buffer holds
// more than `drain_threshold` bytes the drain is called with what has
// accumulated and the buffer starts over, so a request with a 64 MiB url is
// written out in bounded pieces instead of being built whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kiln {

class TextBuffer {
 public:
  // Called with the accumulated text; must consume all of it.
  using Drain = void (*)(void* context, std::string_view text);

  TextBuffer() = default;
  TextBuffer(Drain drain_fn, void* context, std::size_t drain_threshold)
      : drain_(drain_fn), context_(context), threshold_(drain_threshold) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void append(std::string_view text) {
    // With a drain, a large piece is handed on in threshold-sized parts, so the
    // buffer stays bounded however long the text is.
    while (drain_ != nullptr && text_.size() + text.size() > threshold_ && !text.empty()) {
      const std::size_t room = threshold_ > text_.size() ? threshold_ - text_.size() : text.size();
      const std::size_t part = std::min(room, text.size());
      text_.append(text.substr(0, part));
      text.remove_prefix(part);
      drain();
    }
    text_.append(text);
    maybe_drain();
  }
  void push_back(char c) {
    text_.push_back(c);
    maybe_drain();
  }
  TextBuffer& operator<<(std::string_view text) {
    append(text);
    return *this;
  }
  TextBuffer& operator<<(char c) {
    push_back(c);
    return *this;
  }

  // Hands everything still held to the drain (no-op without one).
  void drain() {
    if (drain_ != nullptr && !text_.empty()) {
      drain_(context_, text_);
      text_.clear();
    }
  }

  std::string_view view() const { return text_; }
  std::string take() { return std::move(text_); }
  void clear() { text_.clear(); }
  void reserve(std::size_t n) { text_.reserve(n); }

 private:
  void maybe_drain() {
    if (drain_ != nullptr && text_.size() >= threshold_) drain();
  }

  std::string text_;
  Drain drain_ = nullptr;
  void* context_ = nullptr;
  std::size_t threshold_ = 0;
};

// Renders any value that has an `append_text(TextBuffer&, const T&)` overload
// (found by argument-dependent lookup) into a std::string.
template <class T>
std::string to_text(const T& value) {
  TextBuffer out;
  append_text(out, value);
  return out.take();
}

}  // namespace kiln
