// Random reply parts of the generated classes, every field set or not, for
// the tests that hold the reply decoder and the JSON form against
// libprotobuf. Each test brings the floats it favours, and the decoder's
// test adds unknown fields to every message it fills.
#pragma once

#include <cstdint>

#include "pictor_kiln.pb.h"
#include "support/random_protobuf.hpp"

namespace client_test {

using kiln::testing::Rng;
using RandomFloat = float (*)(Rng&);
using AddUnknown = void (*)(Rng&, google::protobuf::Message&);

inline void fill_properties(Rng& rng, pictor_kiln::proto::ItemProperties& p,
                            RandomFloat random_float) {
  using kiln::testing::chance;
  using kiln::testing::random_bytes;
  const auto maybe = [&rng] { return chance(rng, 0.5); };
  const auto u32 = [&rng] { return kiln::testing::uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF); };
  if (maybe()) p.set_field_1(random_bytes(rng));
  if (maybe()) p.set_field_2(u32());
  if (maybe()) p.set_field_3(u32() % 400);
  if (maybe()) p.set_field_4(random_float(rng));
  if (maybe()) p.set_field_5(random_float(rng));
  if (maybe()) p.set_field_6(u32());
  if (maybe()) p.set_field_7(random_bytes(rng));
  if (maybe()) p.set_field_8(random_bytes(rng));
  if (maybe()) p.set_field_9(random_bytes(rng));
  if (maybe()) p.set_field_10(random_float(rng));
  if (maybe()) p.set_field_11(static_cast<std::int32_t>(u32()));
  if (maybe()) p.set_field_12(maybe());
}

// An item with its payload or not, and one of its kinds or none; with
// `add_unknown`, unknown fields in every message it fills.
inline void fill_item(Rng& rng, pictor_kiln::proto::ReportItem& item, RandomFloat random_float,
                      AddUnknown add_unknown = nullptr) {
  using kiln::testing::chance;
  const auto unknown = [&](google::protobuf::Message& message) {
    if (add_unknown) add_unknown(rng, message);
  };
  if (chance(rng, 0.5)) item.set_payload(kiln::testing::random_bytes(rng));
  switch (kiln::testing::uniform(rng, 0, 3)) {
    case 1: {
      pictor_kiln::proto::ItemData& data = *item.mutable_data();
      if (chance(rng, 0.6)) {
        fill_properties(rng, *data.mutable_properties(), random_float);
        unknown(*data.mutable_properties());
      }
      if (chance(rng, 0.5)) data.mutable_note()->set_payload(kiln::testing::random_bytes(rng));
      unknown(data);
      break;
    }
    case 2:
      item.mutable_number()->set_value(
          static_cast<std::int32_t>(kiln::testing::uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF)));
      break;
    case 3:
      item.mutable_mark();
      break;
    default:
      break;
  }
  unknown(item);
}

}  // namespace client_test
