// The hand-written codecs against the classes libprotobuf generates from the
// published schema: random requests serialized by libprotobuf decode to what
// libprotobuf itself reads from the same bytes, and random responses encode to
// exactly the bytes libprotobuf writes. Seeds are fixed.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <string>

#include "byte_helpers.hpp"
#include "messages/text_form.hpp"
#include "pictor_kiln.pb.h"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"
#include "support/random_protobuf.hpp"
#include "text/encode_utf8.hpp"

namespace kiln {
namespace {

namespace pb = pictor_kiln::proto;
// The response messages, the owning ones the client reads too. (kiln's own
// Request and Transformation, the worker's view, come first in lookup.)
using namespace pictor_kiln;
using google::protobuf::Message;
using testing::chance;
using testing::random_bytes;
using testing::Rng;
using testing::uniform;

std::string random_text(Rng& rng) {
  static constexpr char32_t kSamples[] = {U'a',      U'/',          U'"',      U'\\',
                                          U'\n',     U'\0',         U'\u00e9', U'\u0301',
                                          U'\u20ac', U'\U0001F600', U'\u0007'};
  const std::size_t length =
      chance(rng, 0.1) ? uniform<std::size_t>(rng, 100, 400) : uniform<std::size_t>(rng, 0, 30);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = chance(rng, 0.7) ? static_cast<char32_t>(uniform(rng, 0x20, 0x7E))
                                  : kSamples[uniform<std::size_t>(rng, 0, std::size(kSamples) - 1)];
    testing::append_utf8(text, c);
  }
  return text;
}

float random_float(Rng& rng) {
  return testing::random_float(rng, 0.3);
}

// Unknown fields numbered from `first_number` (past the message's known ones).
void add_unknown_fields(Rng& rng, Message& message, int first_number) {
  testing::maybe_add_unknown_fields(rng, message, 0.4, first_number, 2000);
}

// One libprotobuf Request with random content; concatenating several of them
// makes a body in which fields repeat and interleave with unknown ones.
std::string random_request_bytes(Rng& rng) {
  pb::Request request;
  if (chance(rng, 0.8)) request.set_url(random_text(rng));
  if (chance(rng, 0.7)) {
    pb::Transformation& t = *request.mutable_transformation();
    const int effects = uniform(rng, 0, 4);
    for (int i = 0; i < effects; ++i) add_unknown_fields(rng, *t.add_effects(), 1);
    if (chance(rng, 0.6)) t.set_position(random_float(rng));
    if (chance(rng, 0.6)) t.set_rotation(random_float(rng));
    if (chance(rng, 0.5)) t.set_insets_top(random_float(rng));
    if (chance(rng, 0.5)) t.set_insets_left(random_float(rng));
    if (chance(rng, 0.5)) t.set_insets_right(random_float(rng));
    if (chance(rng, 0.5)) t.set_insets_bottom(random_float(rng));
    if (chance(rng, 0.6)) {
      t.set_flip_mode(static_cast<std::int32_t>(uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF)));
    }
    add_unknown_fields(rng, t, 9);
  }
  add_unknown_fields(rng, request, 3);
  return request.SerializeAsString();
}

std::string random_body(Rng& rng) {
  std::string body;
  const int parts = chance(rng, 0.3) ? uniform(rng, 2, 3) : 1;
  for (int i = 0; i < parts; ++i) body += random_request_bytes(rng);
  return body;
}

// Both sides as text, floats as bit patterns so that NaNs compare too.
std::string describe(const pb::Request& r) {
  std::string s = "url=" + r.url();
  if (r.has_transformation()) {
    const pb::Transformation& t = r.transformation();
    for (float f : {t.position(), t.rotation(), t.insets_top(), t.insets_left(), t.insets_right(),
                    t.insets_bottom()}) {
      s += " " + std::to_string(std::bit_cast<std::uint32_t>(f));
    }
    s += " effects=" + std::to_string(t.effects_size());
    s += " flip=" + std::to_string(t.flip_mode());
  }
  return s;
}

std::string describe(const Request& r) {
  std::string s = "url=" + std::string(r.url);
  if (r.transformation) {
    const Transformation& t = *r.transformation;
    for (float f :
         {t.position, t.rotation, t.insets_top, t.insets_left, t.insets_right, t.insets_bottom}) {
      s += " " + std::to_string(std::bit_cast<std::uint32_t>(f));
    }
    s += " effects=" + std::to_string(t.effects);
    s += " flip=" + std::to_string(t.flip_mode);
  }
  return s;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ReferenceCodec, RandomRequestsDecodeAsLibprotobufReadsThem) {
  Rng rng(20240601);
  for (int i = 0; i < 3000; ++i) {
    const std::string body = random_body(rng);
    pb::Request expected;
    ASSERT_TRUE(expected.ParseFromString(body));
    const auto decoded = decode_request(as_bytes(body).data(), body.size());
    ASSERT_TRUE(decoded.ok()) << to_text(decoded.error()) << "\n"
                              << testing::to_hex(as_bytes(body));
    EXPECT_EQ(describe(*decoded), describe(expected)) << testing::to_hex(as_bytes(body));
  }
}

// A cut-off body fails for both; one cut at a field boundary decodes the same
// for both.
TEST(ReferenceCodec, EveryPrefixAgreesWithLibprotobuf) {
  // libprotobuf logs some of the failures it returns; they are expected here.
  const google::protobuf::LogSilencer quiet;
  Rng rng(77);
  for (int i = 0; i < 300; ++i) {
    const std::string body = random_body(rng);
    const auto decode = [](std::string_view prefix) {
      return decode_request(as_bytes(prefix).data(), prefix.size());
    };
    const auto words = [](const auto& request) { return describe(request); };
    ASSERT_EQ(testing::prefix_disagreement<pb::Request>(body, decode, words), "")
        << testing::to_hex(as_bytes(body));
  }
}

// A random Response in both representations.
struct ResponsePair {
  Response ours;
  pb::Response reference;
};

// libprotobuf writes a float whose bits are not all zero, -0.0 included, while
// -0.0 is left out here as a value equal to zero; that case has its own test.
float random_response_float(Rng& rng) {
  const float f = random_float(rng);
  return f == 0.0f ? 0.0f : f;
}

void fill_properties(Rng& rng, ItemProperties& ours, pb::ItemProperties& ref) {
  const auto maybe = [&rng] { return chance(rng, 0.5); };
  if (maybe()) ref.set_field_1(ours.field_1 = random_bytes(rng));
  if (maybe()) ref.set_field_2(ours.field_2 = uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF));
  if (maybe()) ref.set_field_3(ours.field_3 = uniform<std::uint32_t>(rng, 0, 300));
  if (maybe()) ref.set_field_4(ours.field_4 = random_response_float(rng));
  if (maybe()) ref.set_field_5(ours.field_5 = random_response_float(rng));
  if (maybe()) ref.set_field_6(ours.field_6 = uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF));
  if (maybe()) ref.set_field_7(ours.field_7 = random_bytes(rng));
  if (maybe()) ref.set_field_8(ours.field_8 = random_text(rng));
  if (maybe()) ref.set_field_9(ours.field_9 = random_bytes(rng));
  if (maybe()) ref.set_field_10(ours.field_10 = random_response_float(rng));
  if (maybe()) {
    ref.set_field_11(ours.field_11 =
                         static_cast<std::int32_t>(uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF)));
  }
  if (maybe()) ref.set_field_12(ours.field_12 = chance(rng, 0.5));
}

void fill_item(Rng& rng, ReportItem& ours, pb::ReportItem& ref) {
  if (chance(rng, 0.5)) ref.set_payload(ours.payload = random_bytes(rng));
  switch (uniform(rng, 0, 3)) {
    case 0:
      break;
    case 1: {
      ItemData& data = ours.state.emplace<ItemData>();
      pb::ItemData& ref_data = *ref.mutable_data();
      if (chance(rng, 0.6)) {
        fill_properties(rng, data.properties.emplace(), *ref_data.mutable_properties());
      }
      if (chance(rng, 0.5)) {
        data.note.emplace();
        ref_data.mutable_note();
        if (chance(rng, 0.5)) ref_data.mutable_note()->set_payload(data.note->payload = "n");
      }
      break;
    }
    case 2: {
      const auto value = static_cast<std::int32_t>(uniform<std::uint32_t>(rng, 0, 0xFFFF'FFFF));
      ours.state = ItemNumber{chance(rng, 0.2) ? 0 : value};
      ref.mutable_number()->set_value(std::get<ItemNumber>(ours.state).value);
      break;
    }
    case 3:
      ours.state = ItemMark{};
      ref.mutable_mark();
      break;
  }
}

ResponsePair random_response(Rng& rng) {
  ResponsePair pair;
  switch (uniform(rng, 0, 4)) {
    case 0:
      break;
    case 1: {
      Notice& notice = pair.ours.content.emplace<Notice>();
      pb::Notice& ref = *pair.reference.mutable_notice();
      if (chance(rng, 0.5)) ref.set_payload(notice.payload = random_bytes(rng));
      break;
    }
    default: {
      Report& report = pair.ours.content.emplace<Report>();
      pb::Report& ref = *pair.reference.mutable_report();
      if (chance(rng, 0.8)) fill_item(rng, report.item.emplace(), *ref.mutable_item());
      if (chance(rng, 0.3)) ref.set_payload(report.payload = random_bytes(rng));
      break;
    }
  }
  return pair;
}

TEST(ReferenceCodec, RandomResponsesEncodeToLibprotobufBytes) {
  Rng rng(4242);
  for (int i = 0; i < 5000; ++i) {
    const ResponsePair pair = random_response(rng);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_response(pair.ours, out).ok());
    const std::string expected = pair.reference.SerializeAsString();
    ASSERT_EQ(testing::to_hex(out), testing::to_hex(as_bytes(expected)));
  }
}

TEST(ReferenceCodec, FixedReplyIsWhatLibprotobufWrites) {
  pb::Response reference;
  reference.mutable_report()->mutable_item();
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_response(fixed_reply(), out).ok());
  EXPECT_EQ(testing::to_hex(out), testing::to_hex(as_bytes(reference.SerializeAsString())));
}

}  // namespace
}  // namespace kiln
