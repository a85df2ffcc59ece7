// The Protocol Buffers wire format, as far as the request decoder and the
// response encoder share it.
//
// A message is a sequence of fields, each a key followed by a value. The key is
// the varint of (field number << 3 | wire type). A varint stores an unsigned
// 64-bit value in groups of 7 bits, low group first, the top bit of a byte set
// when another byte follows; it takes at most 10 bytes, and the 10th may only
// be 0 or 1. Values by wire type: 0 a varint, 1 eight bytes, 2 a varint length
// and that many bytes, 3 and 4 open and close a group, 5 four bytes. Fixed-width
// values are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kiln::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The name of a wire type in error texts.
constexpr std::string_view name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

constexpr std::uint64_t make_key(std::uint32_t field_number, WireType type) {
  return (std::uint64_t{field_number} << 3) | static_cast<std::uint64_t>(type);
}

constexpr std::size_t kMaxVarintBytes = 10;

// Reads one varint from [p, end) and advances p past it. False, with p left
// where it was, when the varint is cut off by `end` (no byte left included),
// runs past 10 bytes, or has a 10th byte above 1.
inline bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
  const std::uint8_t* q = p;
  std::uint64_t result = 0;
  // Bytes 1 to 9 each carry 7 bits.
  for (unsigned shift = 0; shift < 63; shift += 7) {
    if (q == end) return false;
    const std::uint8_t byte = *q++;
    result |= std::uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) {
      p = q;
      value = result;
      return true;
    }
  }
  // The 10th byte holds only the top bit of the value; anything more would not
  // fit in 64 bits or would announce an 11th byte.
  if (q == end || *q > 1) return false;
  value = result | (std::uint64_t{*q} << 63);
  p = q + 1;
  return true;
}

// Number of bytes the varint of `value` takes: 1 below 128, one more per
// further 7 bits, 10 for the largest values.
constexpr std::size_t varint_size(std::uint64_t value) {
  // One byte per started group of 7 significant bits; 0 takes one byte.
  const auto bits = static_cast<std::size_t>(std::bit_width(value | 1));
  return (bits + 6) / 7;
}

// Writes the varint of `value` at p; returns the position after it.
inline std::uint8_t* write_varint(std::uint8_t* p, std::uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(value);
  return p;
}

// The four bytes at p, little-endian.
inline std::uint32_t load_fixed32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

inline std::uint8_t* store_fixed32(std::uint8_t* p, std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  std::memcpy(p, &value, sizeof value);
  return p + sizeof value;
}

}  // namespace kiln::wire
