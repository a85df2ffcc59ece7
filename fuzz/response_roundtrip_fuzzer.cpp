// Fuzz entry for the response encoder: a Response built from the input is
// encoded, and libprotobuf's own classes for the published schema must read
// back exactly that value. Checked on the way:
//   - the bytes are appended behind whatever the buffer held before, which
//     stays untouched;
//   - libprotobuf parses the bytes, and its message equals one built field by
//     field from the same value (compared as libprotobuf's serializations, so
//     that floats compare by bit pattern and NaN equals itself), and that
//     serialization is our encoding byte for byte.
// A float that compares equal to zero is left out by our encoder, -0.0
// included, so it reads back as +0.0: the expected message leaves it unset.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bytes.hpp"
#include "pictor_kiln.pb.h"
#include "pictor_kiln/protocol/response_codec.hpp"

namespace {

namespace pb = pictor_kiln::proto;
using kiln::fuzz::FuzzBytes;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

constexpr std::size_t kMaxField = 40;

float read_float(FuzzBytes& in) {
  return std::bit_cast<float>(in.integer<std::uint32_t>());
}

// The value as our encoder sees it, and as libprotobuf should read it back.
struct Built {
  pictor_kiln::Response ours;
  pb::Response expected;
};

void set_float(float value, float& ours, pb::ItemProperties& expected,
               void (pb::ItemProperties::*setter)(float)) {
  ours = value;
  if (value != 0.0f) (expected.*setter)(value);
}

void build_properties(FuzzBytes& in, pictor_kiln::ItemProperties& p, pb::ItemProperties& e) {
  const std::uint16_t present = in.integer<std::uint16_t>();
  auto has = [present](int field) { return (present >> field) & 1; };
  if (has(1)) e.set_field_1(p.field_1 = in.bytes(kMaxField));
  if (has(2)) e.set_field_2(p.field_2 = in.integer<std::uint32_t>());
  if (has(3)) e.set_field_3(p.field_3 = in.integer<std::uint32_t>());
  if (has(4)) set_float(read_float(in), p.field_4, e, &pb::ItemProperties::set_field_4);
  if (has(5)) set_float(read_float(in), p.field_5, e, &pb::ItemProperties::set_field_5);
  if (has(6)) e.set_field_6(p.field_6 = in.integer<std::uint32_t>());
  if (has(7)) e.set_field_7(p.field_7 = in.bytes(kMaxField));
  if (has(8)) e.set_field_8(p.field_8 = in.bytes(kMaxField));
  if (has(9)) e.set_field_9(p.field_9 = in.bytes(kMaxField));
  if (has(10)) set_float(read_float(in), p.field_10, e, &pb::ItemProperties::set_field_10);
  if (has(11)) e.set_field_11(p.field_11 = in.integer<std::int32_t>());
  if (has(12)) e.set_field_12(p.field_12 = in.flag());
}

void build_item(FuzzBytes& in, pictor_kiln::ReportItem& item, pb::ReportItem& e) {
  e.set_payload(item.payload = in.bytes(kMaxField));
  switch (in.byte() % 4) {
    case 0:
      break;
    case 1: {
      auto& data = item.state.emplace<pictor_kiln::ItemData>();
      pb::ItemData& d = *e.mutable_data();
      const std::uint8_t present = in.byte();
      if (present & 1) build_properties(in, data.properties.emplace(), *d.mutable_properties());
      if (present & 2) {
        d.mutable_note()->set_payload(data.note.emplace().payload = in.bytes(kMaxField));
      }
      break;
    }
    case 2:
      e.mutable_number()->set_value(item.state.emplace<pictor_kiln::ItemNumber>().value =
                                        in.integer<std::int32_t>());
      break;
    case 3:
      item.state.emplace<pictor_kiln::ItemMark>();
      e.mutable_mark();
      break;
  }
}

Built build(FuzzBytes& in) {
  Built b;
  switch (in.byte() % 3) {
    case 0:
      break;
    case 1: {
      auto& report = b.ours.content.emplace<pictor_kiln::Report>();
      pb::Report& e = *b.expected.mutable_report();
      if (in.flag()) build_item(in, report.item.emplace(), *e.mutable_item());
      e.set_payload(report.payload = in.bytes(kMaxField));
      break;
    }
    case 2:
      b.expected.mutable_notice()->set_payload(
          b.ours.content.emplace<pictor_kiln::Notice>().payload = in.bytes(kMaxField));
      break;
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const google::protobuf::LogSilencer quiet;
  FuzzBytes in(data, size);
  const std::string held = in.bytes(8);
  const std::vector<std::uint8_t> before(held.begin(), held.end());  // already in the buffer
  in.byte();  // was the room given to the encoder: saved inputs keep their meaning
  const Built built = build(in);

  std::vector<std::uint8_t> out = before;
  check(kiln::encode_response(built.ours, out).ok());
  check(out.size() >= before.size());
  check(std::equal(before.begin(), before.end(), out.begin()));

  const std::string encoded(out.begin() + static_cast<std::ptrdiff_t>(before.size()), out.end());
  pb::Response parsed;
  check(parsed.ParseFromString(encoded));
  const std::string reference = built.expected.SerializeAsString();
  check(parsed.SerializeAsString() == reference);
  check(encoded == reference);
  return 0;
}
