#include "end_of_input_line.hpp"

#include "pictor_kiln/protocol/packet.hpp"

namespace kiln::send {

void EndOfInputLine::line(std::size_t slot, std::string_view text) {
  kiln::MutexLock lock(mutex_);
  if (slot >= held_.size()) held_.resize(slot + 1, false);
  if (held_[slot]) {
    // Not the worker's last line after all.
    held_[slot] = false;
    pass_on_(kiln::kEndOfInputLine);
  }
  if (closing_ && text == kiln::kEndOfInputLine) {
    held_[slot] = true;
    return;
  }
  pass_on_(text);
}

void EndOfInputLine::inputs_closing() {
  kiln::MutexLock lock(mutex_);
  closing_ = true;
}

}  // namespace kiln::send
