/*
 * Checks the varint codec, the wire type names, field keys and little-endian fixed32 storage. The
 * read helper runs read_varint over a whole buffer and returns success, the value and how far the
 * pointer moved, so each test checks both the value and the bytes taken. The varint tests cover
 * every one-byte input, round trips around each power of two, the limits on a tenth byte and each
 * truncation of the longest encoding.
 */
#include "pictor_kiln/protocol/wire.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "byte_helpers.hpp"

namespace kiln::wire {
namespace {

using kiln::testing::Bytes;
using kiln::testing::hex;

// consumed is how far read_varint advanced the pointer; the tests expect 0 after a failed read.
struct Read {
  bool ok;
  std::uint64_t value;
  std::size_t consumed;
};

Read read(const Bytes& bytes) {
  const std::uint8_t* p = bytes.data();
  std::uint64_t value = 0;
  const bool ok = read_varint(p, bytes.data() + bytes.size(), value);
  return {ok, value, static_cast<std::size_t>(p - bytes.data())};
}

TEST(Varint, EverySingleByte) {
  for (unsigned b = 0; b < 256; ++b) {
    const Read r = read(Bytes{static_cast<std::uint8_t>(b)});
    if (b < 0x80) {
      EXPECT_TRUE(r.ok && r.value == b && r.consumed == 1) << b;
    } else {
      EXPECT_TRUE(!r.ok && r.consumed == 0) << b;  // announces a byte that is not there
    }
  }
}

TEST(Varint, RoundTripsNearEveryPowerOfTwo) {
  for (unsigned bit = 0; bit < 64; ++bit) {
    const std::uint64_t power = std::uint64_t{1} << bit;
    // Values on either side of each power fall on both sides of every seven-bit size step, e.g.
    // 127 takes one byte and 128 two; at bit 0 the values are 0, 1 and 2.
    for (std::uint64_t value : {power - 1, power, power + 1}) {
      Bytes bytes(kMaxVarintBytes);
      const std::size_t size =
          static_cast<std::size_t>(write_varint(bytes.data(), value) - bytes.data());
      bytes.resize(size);
      EXPECT_EQ(size, varint_size(value)) << value;
      const Read r = read(bytes);
      EXPECT_TRUE(r.ok && r.value == value && r.consumed == size) << value;
    }
  }
  EXPECT_EQ(varint_size(0), 1u);
  EXPECT_EQ(varint_size(127), 1u);
  EXPECT_EQ(varint_size(128), 2u);
  EXPECT_EQ(varint_size(std::numeric_limits<std::uint64_t>::max()), 10u);
}

// Nine bytes carry 63 bits, so only the lowest bit of a tenth byte still fits in 64 bits; any
// higher bit, a set continuation bit or an eleventh byte is refused.
TEST(Varint, TenthByteMayOnlyBeZeroOrOne) {
  struct Case {
    const char* bytes;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"FF FF FF FF FF FF FF FF FF 01", true, std::numeric_limits<std::uint64_t>::max()},
      {"FF FF FF FF FF FF FF FF FF 00", true, std::numeric_limits<std::uint64_t>::max() >> 1},
      {"80 80 80 80 80 80 80 80 80 00", true, 0},  // padded, still accepted
      {"FF FF FF FF FF FF FF FF FF 02", false, 0},
      {"FF FF FF FF FF FF FF FF FF 7F", false, 0},
      {"FF FF FF FF FF FF FF FF FF 81 00", false, 0},  // an 11th byte
      {"80 80 80 80 80 80 80 80 80 80 80 00", false, 0},
  };
  for (const Case& c : cases) {
    const Read r = read(hex(c.bytes));
    EXPECT_EQ(r.ok, c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(r.value, c.value) << c.bytes;
      EXPECT_EQ(r.consumed, 10u) << c.bytes;
    } else {
      EXPECT_EQ(r.consumed, 0u) << c.bytes;
    }
  }
}

TEST(Varint, EveryTruncationFails) {
  const Bytes full = hex("FF FF FF FF FF FF FF FF FF 01");
  for (std::size_t n = 0; n < full.size(); ++n) {
    // Each prefix of 0 to 9 bytes is either empty or ends on a byte whose continuation bit is set.
    EXPECT_FALSE(read(Bytes(full.begin(), full.begin() + static_cast<long>(n))).ok) << n;
  }
}

TEST(Varint, ReadStopsAtTheEndOfTheVarint) {
  const Read r = read(hex("AC 02 FF"));
  EXPECT_TRUE(r.ok);
  // 0xAC gives 0x2C = 44 and continues, 0x02 adds 2 * 128 = 256, making 300, and the trailing FF
  // is left unread.
  EXPECT_EQ(r.value, 300u);
  EXPECT_EQ(r.consumed, 2u);
}

TEST(WireType, NamesAndKeys) {
  EXPECT_EQ(name(WireType::Varint), "Varint");
  EXPECT_EQ(name(WireType::SixtyFourBit), "SixtyFourBit");
  EXPECT_EQ(name(WireType::LengthDelimited), "LengthDelimited");
  EXPECT_EQ(name(WireType::StartGroup), "StartGroup");
  EXPECT_EQ(name(WireType::EndGroup), "EndGroup");
  EXPECT_EQ(name(WireType::ThirtyTwoBit), "ThirtyTwoBit");
  // A key is the field number times eight plus the wire type's value: 1*8+2 = 0x0A and 12*8+0 =
  // 0x60.
  EXPECT_EQ(make_key(1, WireType::LengthDelimited), 0x0Au);
  EXPECT_EQ(make_key(12, WireType::Varint), 0x60u);
}

TEST(Fixed32, IsLittleEndian) {
  std::uint8_t bytes[4];
  store_fixed32(bytes, 0x3FC00000u);  // 1.5f
  EXPECT_EQ(kiln::testing::to_hex(bytes), "00 00 C0 3F");
  EXPECT_EQ(load_fixed32(bytes), 0x3FC00000u);
}

}  // namespace
}  // namespace kiln::wire
