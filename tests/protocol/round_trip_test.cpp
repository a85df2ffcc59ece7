// Both messages through both sides' codecs: a request the client encodes is
// the request the worker decodes, and a response the worker encodes is the
// response the client decodes. Floats are compared by their bits, so NaN and
// -0.0 are checked too (each encoder leaves out only what the other side
// reads back as the same value).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"
#include "pictor_kiln/protocol/wire.hpp"

namespace kiln {
namespace {

using pictor_kiln::ItemData;
using pictor_kiln::ItemMark;
using pictor_kiln::ItemNote;
using pictor_kiln::ItemNumber;
using pictor_kiln::ItemProperties;
using pictor_kiln::Notice;
using pictor_kiln::Report;
using pictor_kiln::ReportItem;
using pictor_kiln::Response;
using Limits = std::numeric_limits<float>;

// The bits a decoded float must have: the encoder writes every float whose
// bits are not all zero, so the bits come back as they went.
void expect_same_bits(float sent, float received, const char* name) {
  // Raw bit patterns are compared because NaN never equals itself and -0.0 equals +0.0 under ==.
  EXPECT_EQ(wire::float_bits(sent), wire::float_bits(received)) << name;
}

// The name goes to SCOPED_TRACE, so a failure inside the loop names its case.
struct RequestCase {
  const char* name;
  pictor_kiln::Request request;
};

// Besides the given effect count and floats, two insets are fixed: 0.25 covers a fraction and
// -1e30 a large negative value. The left and right insets keep their defaults.
pictor_kiln::Transformation transformation(std::size_t effects, float position, float rotation,
                                           std::int32_t flip_mode) {
  pictor_kiln::Transformation t;
  t.effects.resize(effects);
  t.position = position;
  t.rotation = rotation;
  t.insets_top = 0.25f;
  t.insets_bottom = -1e30f;
  t.flip_mode = flip_mode;
  return t;
}

TEST(RequestRoundTrip, WhatTheClientEncodesTheWorkerDecodes) {
  const RequestCase cases[] = {
      {"empty", {}},
      {"url only", {"file:///photos/cat.jpg", std::nullopt}},
      {"non-ASCII url", {"file:///fotos/\xC3\xA9t\xC3\xA9/\xF0\x9F\x90\x88.jpg", std::nullopt}},
      {"empty transformation", {"", pictor_kiln::Transformation{}}},
      {"effects and floats", {"u", transformation(3, 1.5f, 90.0f, 1)}},
      {"negative flip mode", {"u", transformation(0, 0.0f, 0.0f, -1)}},
      {"negative zero", {"u", transformation(1, -0.0f, -0.0f, Limits::min())}},
      {"NaN and infinities", {"u", transformation(0, Limits::quiet_NaN(), Limits::infinity(), 0)}},
      {"long url", {std::string(100'000, 'x'), transformation(200, 1.0f, 2.0f, 3)}},
  };
  // Each case goes through the client's encoder and then the worker's decoder.
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = encode_request(c.request);
    const auto decoded =
        decode_request(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // A failed decode ends the whole test, not only this pass of the loop, since ASSERT returns
    // from the test body.
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;
    EXPECT_EQ(decoded->url, c.request.url);
    ASSERT_EQ(decoded->transformation.has_value(), c.request.transformation.has_value());
    // has_value was already required to match, so a request without a transformation has nothing
    // more to compare.
    if (!c.request.transformation) continue;
    const pictor_kiln::Transformation& sent = *c.request.transformation;
    // The decoded value is the worker's own Transformation type, not the client's, so its fields
    // are compared one by one.
    const Transformation& received = *decoded->transformation;
    // On the worker side, effects is only a count, so it is checked against the number of effects
    // sent.
    EXPECT_EQ(received.effects, sent.effects.size());
    expect_same_bits(sent.position, received.position, "position");
    expect_same_bits(sent.rotation, received.rotation, "rotation");
    expect_same_bits(sent.insets_top, received.insets_top, "insets_top");
    expect_same_bits(sent.insets_left, received.insets_left, "insets_left");
    expect_same_bits(sent.insets_right, received.insets_right, "insets_right");
    expect_same_bits(sent.insets_bottom, received.insets_bottom, "insets_bottom");
    EXPECT_EQ(received.flip_mode, sent.flip_mode);
  }
}

// A packet built in one piece is the header for the body's length, then the
// body, whatever bytes that length takes.
TEST(RequestPacket, IsTheHeaderThenTheBody) {
  // Even sizes carry a transformation and odd ones an empty transformation, so both body shapes
  // are packed across the range from empty to 2^24 bytes.
  for (const std::size_t url_size :
       {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{253}, std::size_t{254},
        std::size_t{65'600}, std::size_t{1} << 24}) {
    SCOPED_TRACE(url_size);
    const pictor_kiln::Request request{
        std::string(url_size, 'u'),
        url_size % 2 == 0 ? transformation(2, 1.0f, 90.0f, 1) : pictor_kiln::Transformation{}};
    const std::string body = encode_request(request);
    const std::string packet = encode_request_packet(request);
    // The packet must be exactly the fixed header followed by the body, and its header must decode
    // to the body's length.
    ASSERT_EQ(packet.size(), kPacketHeaderSize + body.size());
    EXPECT_EQ(decode_packet_header(packet.data()), body.size());
    EXPECT_TRUE(packet.compare(kPacketHeaderSize, std::string::npos, body) == 0);
  }
  // An empty request gives an empty body, so its packet is the header alone and must consist only
  // of zero bytes.
  EXPECT_EQ(encode_request_packet({}), std::string(kPacketHeaderSize, '\0'));
}

// Every property gets a value that is neither zero nor empty: bytes 0x00 and 0xFF, the largest
// 32-bit unsigned value, a denormal, negatives and a 70,000-byte string. A field the encoder left
// out would then come back changed.
ItemProperties every_property() {
  ItemProperties p;
  p.field_1 = std::string("\0\xFF bytes", 8);
  p.field_2 = 1;
  p.field_3 = 0xFFFF'FFFFu;
  p.field_4 = 1.5f;
  p.field_5 = -Limits::max();
  p.field_6 = 300;
  p.field_7 = "seven";
  p.field_8 = std::string(70'000, '8');
  p.field_9 = "nine";
  p.field_10 = Limits::denorm_min();
  p.field_11 = -2;
  p.field_12 = true;
  return p;
}

// Both arguments are taken by value and moved into the report, so a named item passed in is copied
// and stays usable for other cases.
Response report_with(ReportItem item, std::string payload = {}) {
  Report report;
  report.item = std::move(item);
  report.payload = std::move(payload);
  return Response{std::move(report)};
}

// Each case goes through the worker's encoder and then the client's decoder, and the whole decoded
// response must equal the one sent.
TEST(ResponseRoundTrip, WhatTheWorkerEncodesTheClientDecodes) {
  ReportItem with_data;
  with_data.payload = "item";
  with_data.state = ItemData{every_property(), ItemNote{"note"}};
  ReportItem with_empty_data;
  with_empty_data.state = ItemData{ItemProperties{}, std::nullopt};
  ReportItem with_number;
  with_number.state = ItemNumber{-123456};
  ReportItem with_mark;
  with_mark.state = ItemMark{};
  const struct {
    const char* name;
    Response response;
  } cases[] = {
      {"content not set", Response{}},
      {"the fixed reply", fixed_reply()},
      {"empty notice", Response{Notice{}}},
      {"notice", Response{Notice{std::string("\x01\x02\x03", 3)}}},
      {"report without item", Response{Report{std::nullopt, "payload"}}},
      {"item with every property", report_with(with_data, "report payload")},
      {"item with empty properties", report_with(with_empty_data)},
      {"item number", report_with(with_number)},
      {"item mark", report_with(with_mark)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> body;
    ASSERT_TRUE(encode_response(c.response, body).ok());
    const auto decoded =
        decode_response(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // Comparison uses the response types' ==, which cannot tell -0.0 from +0.0; the next test
    // checks those by bits.
    EXPECT_EQ(*decoded, c.response);
  }
}

// The worker's encoder leaves out a float equal to zero, -0.0 included: the
// client reads +0.0 back. NaN is written and comes back a NaN.
TEST(ResponseRoundTrip, FloatsTheWorkerLeavesOut) {
  ReportItem item;
  ItemProperties properties;
  properties.field_4 = -0.0f;
  properties.field_5 = Limits::quiet_NaN();
  item.state = ItemData{properties, std::nullopt};
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(encode_response(report_with(item), body).ok());
  const auto decoded =
      decode_response(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // std::get throws if the decoded content is not a report or the item state is not data, and the
  // test then fails.
  const auto& report = std::get<Report>(decoded->content);
  const auto& data = std::get<ItemData>(report.item->state);
  // Zero bits mean +0.0: the -0.0 that was sent was left out and read back as the default.
  EXPECT_EQ(wire::float_bits(data.properties->field_4), 0u);
  EXPECT_TRUE(std::isnan(data.properties->field_5));
}

}  // namespace
}  // namespace kiln
