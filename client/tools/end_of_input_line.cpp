#include "end_of_input_line.hpp"

#include "pictor_kiln/protocol/packet.hpp"

namespace kiln::send {

EndOfInputLine::Slot& EndOfInputLine::slot_at(std::size_t slot) {
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  return slots_[slot];
}

void EndOfInputLine::line(std::size_t slot, std::int64_t pid, std::string_view text) {
  kiln::MutexLock lock(mutex_);
  Slot& s = slot_at(slot);
  if (s.held_pid != 0) {
    // The same worker wrote on: not its last line after all. A new worker's
    // line means the held one was its predecessor's last word.
    if (s.held_pid == pid) pass_on_(kiln::kEndOfInputLine);
    s.held_pid = 0;
  }
  if (s.retiring_pid != 0 && s.retiring_pid != pid) s.retiring_pid = 0;
  if ((closing_ || s.retiring_pid == pid) && text == kiln::kEndOfInputLine) {
    s.held_pid = pid;
    return;
  }
  pass_on_(text);
}

void EndOfInputLine::inputs_closing() {
  kiln::MutexLock lock(mutex_);
  closing_ = true;
}

void EndOfInputLine::input_closing(std::size_t slot, std::int64_t pid) {
  kiln::MutexLock lock(mutex_);
  slot_at(slot).retiring_pid = pid;
}

}  // namespace kiln::send
