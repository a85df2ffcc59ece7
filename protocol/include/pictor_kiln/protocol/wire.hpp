// The Protocol Buffers wire format, for all four codecs: a reader the request
// and response decoders step through a body with, and a writer the request
// and response encoders fill.
//
// A message is a sequence of fields, each a key followed by a value. The key is
// the varint of (field number << 3 | wire type). A varint stores an unsigned
// 64-bit value in groups of 7 bits, low group first, the top bit of a byte set
// when another byte follows; it takes at most 10 bytes, and the 10th may only
// be 0 or 1. Values by wire type: 0 a varint, 1 eight bytes, 2 a varint length
// and that many bytes, 3 and 4 open and close a group, 5 four bytes. Fixed-width
// values are little-endian.
#pragma once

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
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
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

// The four bytes at p, little-endian (compilers make one load of this).
inline std::uint32_t load_fixed32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline std::uint8_t* store_fixed32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(value >> (8 * i));
  return p;
}

// The bits of a float and back: std::bit_cast is C++20.
inline std::uint32_t float_bits(float value) {
  static_assert(sizeof(float) == sizeof(std::uint32_t));
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
inline float float_of_bits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

struct Key {
  std::uint32_t field;
  WireType type;
};

// What went wrong in a WireReader step. Each decoder words these its own way.
enum class Fault : std::uint8_t {
  None,
  BadVarint,             // cut off by the limit, or not a varint at all
  BadKey,                // raw_key() is not a key: above 32 bits, type above 5, or field 0
  PastLimit,             // a length or fixed-width value runs past the limit
  EndGroupOutsideGroup,  // an end-group key where a field should be
  GroupEndMismatch,      // a group closed by the end-group key of group_end_field()
  GroupPastLimit,        // the limit came before the group's end-group key
  TooDeep,               // the nesting budget ran out
};

// How many levels of nesting a decode may enter, skipped groups included:
// libprotobuf's default recursion limit, so that both decoders refuse what it
// refuses. It also bounds the depth of the skipper's recursion.
constexpr int kNestingBudget = 100;

// Where the skipper spends its nesting budget: on every field it skips (it
// fails on a field reached with none left), or only on the groups it enters.
enum class DepthRule : std::uint8_t { EveryField, GroupsOnly };

// Reads fields from a body, up to a limit a decoder may narrow to the end of a
// nested message. Each step returns false once it has failed, with the fault
// kept; a decoder stops at the first.
class WireReader {
 public:
  WireReader(const std::uint8_t* begin, const std::uint8_t* limit) : p_(begin), limit_(limit) {}

  const std::uint8_t* position() const { return p_; }
  const std::uint8_t* limit() const { return limit_; }
  void set_limit(const std::uint8_t* limit) { limit_ = limit; }
  bool at_limit() const { return p_ >= limit_; }
  std::size_t left() const { return static_cast<std::size_t>(limit_ - p_); }

  Fault fault() const { return fault_; }
  std::uint64_t raw_key() const { return raw_key_; }
  std::uint32_t group_field() const { return group_field_; }
  std::uint32_t group_end_field() const { return group_end_field_; }

  bool read_varint(std::uint64_t& value) {
    if (wire::read_varint(p_, limit_, value)) return true;
    return fail(Fault::BadVarint);
  }

  bool read_key(Key& key) {
    std::uint64_t raw;
    if (!read_varint(raw)) return false;
    if (raw > 0xFFFF'FFFFu || (raw & 7) > 5 || raw < 8) {
      raw_key_ = raw;
      return fail(Fault::BadKey);
    }
    key = {static_cast<std::uint32_t>(raw >> 3), static_cast<WireType>(raw & 7)};
    return true;
  }

  // A length and that many bytes, left in `bytes`.
  bool read_length_delimited(std::string_view& bytes) {
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > left()) return fail(Fault::PastLimit);
    bytes = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(length));
    p_ += length;
    return true;
  }

  // A nested message's length; its end, inside the limit, in `end`.
  bool read_nested_end(const std::uint8_t*& end) {
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > left()) return fail(Fault::PastLimit);
    end = p_ + length;
    return true;
  }

  bool read_fixed32(std::uint32_t& value) {
    if (left() < 4) return fail(Fault::PastLimit);
    value = load_fixed32(p_);
    p_ += 4;
    return true;
  }

  // Validates the value of a field nobody reads and steps over it. A group
  // ends at the end-group key with its own field number; the fields inside
  // it are one level deeper.
  bool skip(Key key, int budget, DepthRule rule) {
    if (rule == DepthRule::EveryField && budget == 0) return fail(Fault::TooDeep);
    std::uint64_t length = 0;
    switch (key.type) {
      case WireType::Varint:
        return read_varint(length);
      case WireType::SixtyFourBit:
        length = 8;
        break;
      case WireType::LengthDelimited:
        if (!read_varint(length)) return false;
        break;
      case WireType::StartGroup:
        return skip_group(key.field, budget, rule);
      case WireType::EndGroup:
        return fail(Fault::EndGroupOutsideGroup);
      case WireType::ThirtyTwoBit:
        length = 4;
        break;
    }
    if (length > left()) return fail(Fault::PastLimit);
    p_ += length;
    return true;
  }

  bool fail(Fault fault) {
    fault_ = fault;
    return false;
  }

 private:
  bool skip_group(std::uint32_t field, int budget, DepthRule rule) {
    if (rule == DepthRule::GroupsOnly && budget == 0) return fail(Fault::TooDeep);
    for (;;) {
      if (at_limit()) return fail(Fault::GroupPastLimit);
      Key key;
      if (!read_key(key)) return false;
      if (key.type == WireType::EndGroup) {
        if (key.field == field) return true;
        group_field_ = field;
        group_end_field_ = key.field;
        return fail(Fault::GroupEndMismatch);
      }
      if (!skip(key, budget - 1, rule)) return false;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* limit_;
  Fault fault_ = Fault::None;
  std::uint64_t raw_key_ = 0;
  std::uint32_t group_field_ = 0;
  std::uint32_t group_end_field_ = 0;
};

}  // namespace kiln::wire
