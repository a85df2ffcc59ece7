// FuzzBytes: takes values off the front of a fuzz input, so that one input
// can choose a structure (read sizes, which fields are set) as well as carry
// data. Running out yields zeros and empty strings, never a failure, so every
// input means something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kiln::fuzz {

class FuzzBytes {
 public:
  FuzzBytes(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }

  // Little-endian, from as many bytes as the type has.
  template <class Int>
  Int integer() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Int); ++i) value |= std::uint64_t{byte()} << (8 * i);
    return static_cast<Int>(value);
  }

  bool flag() { return (byte() & 1) != 0; }

  // Up to `max` bytes, the count taken from the input first.
  std::string bytes(std::size_t max) {
    const std::size_t n = std::min<std::size_t>(byte() % (max + 1), rest_.size());
    std::string out(reinterpret_cast<const char*>(rest_.data()), n);
    rest_ = rest_.subspan(n);
    return out;
  }

  // Whatever is left.
  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace kiln::fuzz
