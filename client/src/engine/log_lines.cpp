#include "engine/log_lines.hpp"

#include <utility>

namespace pictor_kiln::detail {
namespace {

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut `line` (longer than `limit`) so that at most `limit` bytes stay
// and no UTF-8 sequence is split: before the sequence that the byte at
// `limit` continues. Bytes that are not UTF-8 are cut at `limit`.
std::size_t cut_point(std::string_view line, std::size_t limit) {
  constexpr std::size_t kMaxContinuationBytes = 3;
  std::size_t at = limit;
  while (at > 0 && limit - at < kMaxContinuationBytes && is_continuation_byte(line[at])) --at;
  return is_continuation_byte(line[at]) ? limit : at;
}

}  // namespace

void LogLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    take(bytes.substr(0, end));
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    end_line(true);
  }
}

void LogLines::take(std::string_view piece) {
  if (piece.empty()) return;
  const std::size_t room = kMaxLineBytes + 1 - partial_.size();
  if (piece.size() <= room) {
    partial_.append(piece);
  } else {
    partial_.append(piece.substr(0, room));
    dropped_ += piece.size() - room;
  }
  ends_in_cr_ = piece.back() == '\r';
}

void LogLines::end_line(bool drop_carriage_return) {
  std::uint64_t length = partial_.size() + dropped_;
  if (drop_carriage_return && ends_in_cr_) {
    --length;
    if (dropped_ == 0) partial_.pop_back();
  }
  dropped_ = 0;
  ends_in_cr_ = false;
  if (length > kMaxLineBytes) {
    // The line is longer than partial_ keeps, so partial_ is full and holds
    // the byte at kMaxLineBytes. Its room goes with it.
    std::string line = std::exchange(partial_, std::string());
    line.resize(cut_point(line, kMaxLineBytes));
    line += " [... " + std::to_string(length - line.size()) + " bytes cut]";
    deliver(line);
    return;
  }
  deliver(partial_);
  // The room of an ordinary line stays for the next one.
  if (partial_.capacity() > kKeptRoom) {
    std::string().swap(partial_);
  } else {
    partial_.clear();
  }
}

void LogLines::finish() {
  if (!partial_.empty()) end_line(false);
}

void LogLines::clear() {
  partial_.clear();
  dropped_ = 0;
  ends_in_cr_ = false;
  last_.clear();
  last_bytes_ = 0;
}

void LogLines::deliver(std::string_view line) {
  if (sink_) {
    try {
      sink_(line);
    } catch (...) {
      // Dropped on purpose; see the header.
    }
  }
  if (kept_ == 0) return;
  // Once as many lines as are kept are there, the oldest one's room takes
  // the newest, so that a worker logging a line per request costs no
  // allocation; unless that room is more than twice what the line needs.
  std::string kept;
  if (last_.size() >= kept_) {
    kept = std::move(last_.front());
    last_.pop_front();
    last_bytes_ -= kept.size();
    if (kept.capacity() > 2 * line.size() + kKeptRoomSlack) std::string().swap(kept);
  }
  kept.assign(line);
  last_bytes_ += kept.size();
  last_.push_back(std::move(kept));
  while (last_.size() > kept_ || (last_bytes_ > kMaxKeptBytes && last_.size() > 1)) {
    last_bytes_ -= last_.front().size();
    last_.pop_front();
  }
}

}  // namespace pictor_kiln::detail
