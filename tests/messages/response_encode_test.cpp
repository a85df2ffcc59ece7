/*
 * Pins the bytes encode_response writes for hand-built Response values, compared as hex strings.
 * fixed_reply() is the base that reply_with_state() alters, replacing only its report item's
 * state, and the framed fixed reply must equal the shared kFixedReply packet. The cases fix which
 * empty members are still written, that -0.0 counts as zero while NaN is written, the order of
 * payload and state, and that output is appended to the buffer rather than replacing it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "byte_helpers.hpp"
#include "messages/text_form.hpp"
#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"

namespace kiln {
namespace {

using testing::Bytes;
// The response messages, the owning ones the client reads too. (kiln's own
// Request and Transformation, the worker's view, come first in lookup.)
using namespace pictor_kiln;
using testing::to_hex;

// A failed encode is reported through EXPECT_TRUE but the hex of whatever was written is still
// returned, so the case's byte comparison fails too and shows its name.
std::string encoded(const Response& response) {
  std::vector<std::uint8_t> out;
  const auto result = encode_response(response, out);
  EXPECT_TRUE(result.ok());
  return to_hex(out);
}

// Requires fixed_reply() to hold a Report with its item present, as the "0A 02 0A 00" case shows;
// only that item's state is replaced, everything else stays as the fixed reply has it.
Response reply_with_state(decltype(ReportItem::state) state) {
  Response response = fixed_reply();
  std::get<Report>(response.content).item->state = std::move(state);
  return response;
}

// Only field_4 is set, so the encoded properties carry at most that one field; the other members
// keep their defaults.
ItemProperties properties_with_field_4(float value) {
  ItemProperties properties;
  properties.field_4 = value;
  return properties;
}

// Parents, benchmarks and tests compare against the shared constant; it has to
// be what the worker actually sends.
TEST(EncodeResponse, FixedReplyFramedIsTheSharedReplyPacket) {
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(encode_response(fixed_reply(), body).ok());
  EXPECT_EQ(packet_bytes(std::string(body.begin(), body.end())), kFixedReply);
}

TEST(EncodeResponse, Examples) {
  struct Case {
    const char* name;
    Response response;
    const char* bytes;
  };
  const Case cases[] = {
      {"the fixed reply", fixed_reply(), "0A 02 0A 00"},
      {"content not set", Response{}, ""},
      {"empty notice", Response{Notice{}}, "12 00"},
      {"report without item", Response{Report{}}, "0A 00"},
      {"mark", reply_with_state(ItemMark{}), "0A 04 0A 02 22 00"},
      {"number 0", reply_with_state(ItemNumber{0}), "0A 04 0A 02 1A 00"},
      {"number -1", reply_with_state(ItemNumber{-1}),
       "0A 0F 0A 0D 1A 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"data with nothing present", reply_with_state(ItemData{}), "0A 04 0A 02 12 00"},
      {"data with default properties", reply_with_state(ItemData{ItemProperties{}, {}}),
       "0A 06 0A 04 12 02 0A 00"},
      {"data with an empty note", reply_with_state(ItemData{{}, ItemNote{}}),
       "0A 06 0A 04 12 02 12 00"},
      {"field_4 -0.0 left out", reply_with_state(ItemData{properties_with_field_4(-0.0f), {}}),
       "0A 06 0A 04 12 02 0A 00"},
      {"field_4 NaN written",
       reply_with_state(
           ItemData{properties_with_field_4(std::numeric_limits<float>::quiet_NaN()), {}}),
       "0A 0B 0A 09 12 07 0A 05 25 00 00 C0 7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.response), c.bytes);
  }
}

// Item payload is written before the state member, and the report's own payload after the whole
// item, whatever order they are assigned in here.
TEST(EncodeResponse, PayloadComesBeforeTheStateMember) {
  Response response = reply_with_state(ItemMark{});
  Report& report = std::get<Report>(response.content);
  report.item->payload = "ab";
  report.payload = "c";
  EXPECT_EQ(encoded(response), "0A 0B 0A 06 0A 02 61 62 22 00 12 01 63");
}

// encode_response appends instead of clearing, so the 0xEE already in the buffer stays in front of
// the encoded reply.
TEST(EncodeResponse, AppendsToWhatTheBufferHolds) {
  std::vector<std::uint8_t> out{0xEE};
  ASSERT_TRUE(encode_response(fixed_reply(), out).ok());
  EXPECT_EQ(to_hex(out), "EE 0A 02 0A 00");
}

}  // namespace
}  // namespace kiln
