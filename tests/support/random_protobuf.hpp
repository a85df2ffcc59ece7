// Random inputs for the tests that check a codec against libprotobuf: bytes,
// floats with the awkward values favoured, and unknown fields of every wire
// type, and the check that a decoder agrees with libprotobuf on every prefix
// of a body. Only tests that link libprotobuf include it.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace kiln::testing {

using Rng = std::mt19937_64;

inline bool chance(Rng& rng, double p) {
  return std::bernoulli_distribution(p)(rng);
}

template <class Int>
Int uniform(Rng& rng, Int low, Int high) {
  return std::uniform_int_distribution<Int>(low, high)(rng);
}

// Up to 12 bytes of any value.
inline std::string random_bytes(Rng& rng) {
  std::string bytes(uniform<std::size_t>(rng, 0, 12), '\0');
  for (char& b : bytes) b = static_cast<char>(uniform(rng, 0, 255));
  return bytes;
}

// The floats a codec is likeliest to get wrong: both zeros, whole and
// fractional values, the largest, the smallest denormal, a value past 2^53,
// the infinities and a NaN.
inline constexpr float kAwkwardFloats[] = {0.0f,
                                           -0.0f,
                                           1.5f,
                                           90.0f,
                                           -1.0f,
                                           1e16f,
                                           1e-5f,
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::denorm_min(),
                                           std::numeric_limits<float>::max()};

// One of `special` with probability `p_special`, otherwise any bit pattern.
inline float random_float(Rng& rng, double p_special,
                          std::span<const float> special = kAwkwardFloats) {
  if (chance(rng, p_special)) return special[uniform<std::size_t>(rng, 0, special.size() - 1)];
  return std::bit_cast<float>(uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF));
}

// Up to three unknown fields of every wire type, groups nested a few levels,
// numbered from `first_number` to `last_number` or the largest number there is.
// Inside a group every number is unknown, so nested fields start at 1.
inline void add_unknown_fields(Rng& rng, google::protobuf::UnknownFieldSet& set, int first_number,
                               int last_number, int depth = 0) {
  const int count = uniform(rng, 0, 3);
  for (int i = 0; i < count; ++i) {
    const int number = chance(rng, 0.1) ? (1 << 29) - 1 : uniform(rng, first_number, last_number);
    switch (uniform(rng, 0, 4)) {
      case 0:
        set.AddVarint(number, uniform<std::uint64_t>(rng, 0, ~std::uint64_t{0}));
        break;
      case 1:
        set.AddFixed32(number, uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF));
        break;
      case 2:
        set.AddFixed64(number, uniform<std::uint64_t>(rng, 0, ~std::uint64_t{0}));
        break;
      case 3:
        set.AddLengthDelimited(number, random_bytes(rng));
        break;
      case 4:
        if (depth < 3) add_unknown_fields(rng, *set.AddGroup(number), 1, last_number, depth + 1);
        break;
    }
  }
}

// With probability `p`, unknown fields on `message` as above.
inline void maybe_add_unknown_fields(Rng& rng, google::protobuf::Message& message, double p,
                                     int first_number, int last_number) {
  if (chance(rng, p)) {
    add_unknown_fields(rng, *message.GetReflection()->MutableUnknownFields(&message), first_number,
                       last_number);
  }
}

// Where a decoder and libprotobuf first disagree on a prefix of `body`, from
// the empty one to the whole, worded; empty when they agree on every one:
// both fail, or both read messages that `describe` words the same.
// `decode(prefix)` returns a Result; `describe` takes the decoded value and
// a Reference alike.
template <class Reference, class Decode, class Describe>
std::string prefix_disagreement(std::string_view body, Decode decode, Describe describe) {
  for (std::size_t n = 0; n <= body.size(); ++n) {
    const std::string_view prefix = body.substr(0, n);
    Reference expected;
    const bool expected_ok = expected.ParseFromArray(prefix.data(), static_cast<int>(n));
    const auto decoded = decode(prefix);
    const std::string at = "the first " + std::to_string(n) + " bytes: ";
    if (decoded.ok() && !expected_ok) return at + "decoded, but libprotobuf fails";
    if (!decoded.ok() && expected_ok) return at + "libprotobuf reads them, but decoding fails";
    if (expected_ok && describe(*decoded) != describe(expected)) return at + "read differently";
  }
  return {};
}

}  // namespace kiln::testing
