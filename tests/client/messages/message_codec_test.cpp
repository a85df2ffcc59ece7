// The protocol library's request encoder and reply decoder, as the client
// uses them, against libprotobuf's classes generated from the same schema:
// requests encode to the bytes libprotobuf writes, and reply bodies decode to
// what libprotobuf reads from them, merges, unknown fields and cut-off bodies
// included. Seeds are fixed.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pictor_kiln.pb.h"
#include "pictor_kiln/messages.hpp"
#include "pictor_kiln/protobuf_adapter.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"
#include "random_replies.hpp"
#include "support/random_protobuf.hpp"

namespace {

namespace gen = pictor_kiln::proto;
using google::protobuf::Message;
using kiln::decode_response;
using kiln::testing::chance;
using kiln::testing::random_bytes;
using kiln::testing::Rng;
using pictor_kiln::encode_request;

using Limits = std::numeric_limits<float>;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// A message as libprotobuf writes it without its unknown fields: equal for
// equal messages, NaNs included.
std::string canonical(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  copy->DiscardUnknownFields();
  return copy->SerializeAsString();
}

std::string canonical(const pictor_kiln::Response& response) {
  gen::Response message;
  pictor_kiln::to_protobuf(response, message);
  return message.SerializeAsString();
}

// ---- Requests

pictor_kiln::Request request(std::string url) {
  pictor_kiln::Request r;
  r.url = std::move(url);
  return r;
}

pictor_kiln::Request transformed(void (*change)(pictor_kiln::Transformation&)) {
  pictor_kiln::Request r = request("file:///a.png");
  change(r.transformation.emplace());
  return r;
}

TEST(RequestEncoding, IsWhatLibprotobufWritesForATableOfRequests) {
  const std::vector<pictor_kiln::Request> table = {
      {},
      request("file:///photos/cat.jpg"),
      request("caf\xC3\xA9 \"1\"\n\\ \xF0\x9F\x98\x80"),
      request(std::string(200, 'u')),    // a two-byte length
      request(std::string(20000, 'v')),  // a three-byte length
      request(std::string("a\0b", 3)),
      transformed([](pictor_kiln::Transformation&) {}),  // present and empty
      transformed([](pictor_kiln::Transformation& t) { t.effects.resize(3); }),
      transformed([](pictor_kiln::Transformation& t) {
        t.position = 0.5f;
        t.rotation = 90;
        t.insets_top = 0.25f;
        t.insets_left = -1;
        t.insets_right = 1e-30f;
        t.insets_bottom = 3e38f;
        t.flip_mode = 1;
      }),
      transformed([](pictor_kiln::Transformation& t) {
        t.rotation = -0.0f;  // libprotobuf writes it: its bits are not zero
        t.position = Limits::quiet_NaN();
        t.insets_top = Limits::infinity();
        t.insets_left = -Limits::infinity();
        t.insets_right = Limits::denorm_min();
        t.flip_mode = -1;  // ten bytes on the wire
      }),
      transformed([](pictor_kiln::Transformation& t) { t.flip_mode = 2147483647; }),
      transformed([](pictor_kiln::Transformation& t) { t.flip_mode = -2147483647 - 1; }),
  };
  for (const pictor_kiln::Request& r : table) {
    gen::Request reference;
    pictor_kiln::to_protobuf(r, reference);
    const std::string body = encode_request(r);
    ASSERT_EQ(hex(body), hex(reference.SerializeAsString())) << r.url.substr(0, 40);
    // And libprotobuf reads back what was meant.
    gen::Request parsed;
    ASSERT_TRUE(parsed.ParseFromString(body));
    EXPECT_EQ(encode_request(pictor_kiln::request_from_protobuf(parsed)), body);
  }
}

float random_float(Rng& rng) {
  return kiln::testing::random_float(rng, 0.4);
}

TEST(RequestEncoding, IsWhatLibprotobufWritesForRandomRequests) {
  Rng rng(2026);
  const auto maybe = [&rng] { return std::bernoulli_distribution(0.5)(rng); };
  for (int i = 0; i < 3000; ++i) {
    pictor_kiln::Request r;
    if (maybe()) r.url.assign(std::uniform_int_distribution<std::size_t>(0, 300)(rng), 'x');
    if (maybe()) {
      pictor_kiln::Transformation& t = r.transformation.emplace();
      t.effects.resize(std::uniform_int_distribution<std::size_t>(0, 3)(rng));
      for (float* f : {&t.position, &t.rotation, &t.insets_top, &t.insets_left, &t.insets_right,
                       &t.insets_bottom}) {
        if (maybe()) *f = random_float(rng);
      }
      if (maybe())
        t.flip_mode =
            static_cast<std::int32_t>(std::uniform_int_distribution<std::uint32_t>()(rng));
    }
    gen::Request reference;
    pictor_kiln::to_protobuf(r, reference);
    ASSERT_EQ(hex(encode_request(r)), hex(reference.SerializeAsString()));
  }
}

// ---- Replies

using FillResponse = void (*)(gen::Response&);

gen::ReportItem& item_of(gen::Response& r) {
  return *r.mutable_report()->mutable_item();
}

// Every shape a reply can take, decoded to what libprotobuf reads.
TEST(ReplyDecoding, EveryShapeOfResponseDecodesAsLibprotobufReadsIt) {
  const FillResponse table[] = {
      [](gen::Response&) {},  // nothing set
      [](gen::Response& r) { r.mutable_notice(); },
      [](gen::Response& r) { r.mutable_notice()->set_payload(std::string("n\0\xFF", 3)); },
      [](gen::Response& r) { r.mutable_report(); },
      [](gen::Response& r) { r.mutable_report()->set_payload(std::string(300, 'p')); },
      [](gen::Response& r) { item_of(r); },
      [](gen::Response& r) { item_of(r).set_payload("item"); },
      [](gen::Response& r) { item_of(r).mutable_data(); },
      [](gen::Response& r) { item_of(r).mutable_data()->mutable_note(); },
      [](gen::Response& r) { item_of(r).mutable_data()->mutable_note()->set_payload("note"); },
      [](gen::Response& r) { item_of(r).mutable_data()->mutable_properties(); },
      [](gen::Response& r) {
        gen::ReportItem& i = item_of(r);
        gen::ItemProperties& p = *i.mutable_data()->mutable_properties();
        p.set_field_1("one");
        p.set_field_2(0xFFFF'FFFFu);
        p.set_field_3(300);
        p.set_field_4(-0.0f);
        p.set_field_5(Limits::quiet_NaN());
        p.set_field_6(1);
        p.set_field_7(std::string("\0", 1));
        p.set_field_8("\xC3\xA9");
        p.set_field_9(std::string(130, 'n'));
        p.set_field_10(-Limits::infinity());
        p.set_field_11(-5);
        p.set_field_12(true);
        i.mutable_data()->mutable_note()->set_payload("both");
        i.set_payload("with data");
      },
      [](gen::Response& r) { item_of(r).mutable_number(); },
      [](gen::Response& r) { item_of(r).mutable_number()->set_value(-1); },
      [](gen::Response& r) { item_of(r).mutable_number()->set_value(2147483647); },
      [](gen::Response& r) { item_of(r).mutable_mark(); },
  };
  for (const FillResponse fill : table) {
    gen::Response reference;
    fill(reference);
    const std::string body = reference.SerializeAsString();
    const auto decoded = decode_response(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error() << "\n" << hex(body);
    EXPECT_EQ(canonical(*decoded), body) << hex(body);
    // Decoded in place, it is the same reply.
    pictor_kiln::Response in_place;
    const auto into = kiln::decode_response_into(body, in_place);
    ASSERT_TRUE(into.ok()) << into.error() << "\n" << hex(body);
    EXPECT_EQ(canonical(in_place), body) << hex(body);
    // The values compare equal too, where no NaN makes a value differ from itself.
    const pictor_kiln::Response expected = pictor_kiln::response_from_protobuf(reference);
    if (expected == expected) {
      EXPECT_EQ(*decoded, expected) << hex(body);
    }
  }
}

// Unknown fields numbered past the known ones (1 to 12 in every message).
void maybe_unknown(Rng& rng, Message& message) {
  kiln::testing::maybe_add_unknown_fields(rng, message, 0.3, 13, 3000);
}

void fill_item(Rng& rng, gen::ReportItem& item) {
  client_test::fill_item(rng, item, random_float, maybe_unknown);
}

// One random Response as libprotobuf writes it, unknown fields at every level.
std::string random_response_bytes(Rng& rng) {
  gen::Response response;
  switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0:
      break;
    case 1:
      response.mutable_notice()->set_payload(random_bytes(rng));
      maybe_unknown(rng, *response.mutable_notice());
      break;
    default: {
      gen::Report& report = *response.mutable_report();
      if (chance(rng, 0.8)) fill_item(rng, *report.mutable_item());
      if (chance(rng, 0.3)) report.set_payload(random_bytes(rng));
      maybe_unknown(rng, report);
      break;
    }
  }
  maybe_unknown(rng, response);
  return response.SerializeAsString();
}

// Several responses in one body: scalars are overwritten, messages merged,
// oneof members replaced, all as libprotobuf parses them.
std::string random_body(Rng& rng) {
  std::string body;
  const int parts = chance(rng, 0.4) ? std::uniform_int_distribution<int>(2, 4)(rng) : 1;
  for (int i = 0; i < parts; ++i) body += random_response_bytes(rng);
  return body;
}

TEST(ReplyDecoding, RandomBodiesDecodeAsLibprotobufReadsThem) {
  Rng rng(5150);
  for (int i = 0; i < 5000; ++i) {
    const std::string body = random_body(rng);
    gen::Response expected;
    ASSERT_TRUE(expected.ParseFromString(body));
    const auto decoded = decode_response(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error() << "\n" << hex(body);
    ASSERT_EQ(hex(canonical(*decoded)), hex(canonical(expected))) << hex(body);
  }
}

// A body cut anywhere either decodes as libprotobuf reads the same bytes or
// fails as libprotobuf fails.
TEST(ReplyDecoding, EveryPrefixOfABodyAgreesWithLibprotobuf) {
  const google::protobuf::LogSilencer quiet;
  Rng rng(99);
  for (int i = 0; i < 400; ++i) {
    const std::string body = random_body(rng);
    const auto words = [](const auto& response) { return canonical(response); };
    ASSERT_EQ(kiln::testing::prefix_disagreement<gen::Response>(body, decode_response, words), "")
        << hex(body);
  }
}

// Bytes changed at random never crash the decoder, and whatever it accepts,
// libprotobuf reads the same way.
TEST(ReplyDecoding, DamagedBodiesDecodeOnlyToWhatLibprotobufReads) {
  const google::protobuf::LogSilencer quiet;
  Rng rng(31337);
  for (int i = 0; i < 20000; ++i) {
    std::string body = random_body(rng);
    if (body.empty()) continue;
    const int changes = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int c = 0; c < changes; ++c) {
      const auto at = std::uniform_int_distribution<std::size_t>(0, body.size() - 1)(rng);
      body[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    }
    const auto decoded = decode_response(body);
    if (!decoded.ok()) continue;
    gen::Response expected;
    ASSERT_TRUE(expected.ParseFromString(body)) << hex(body);
    ASSERT_EQ(canonical(*decoded), canonical(expected)) << hex(body);
  }
}

struct BadBody {
  std::string name;
  std::string body;
  std::string reason;  // part of the error text
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// What libprotobuf refuses, refused here too; and a known field of another
// wire type, which libprotobuf would keep as an unknown field, is an error:
// no worker writes one.
TEST(ReplyDecoding, MalformedBodiesFailWithAReason) {
  const std::vector<BadBody> table = {
      {"report as a varint", bytes({0x08, 0x01}), "Response.report has wire type Varint"},
      {"notice payload as fixed32", bytes({0x12, 0x05, 0x0D, 1, 2, 3, 4}),
       "Notice.payload has wire type ThirtyTwoBit"},
      {"number value as bytes", bytes({0x0A, 0x06, 0x0A, 0x04, 0x1A, 0x02, 0x0A, 0x00}),
       "ItemNumber.value has wire type LengthDelimited"},
      {"float as varint", bytes({0x0A, 0x08, 0x0A, 0x06, 0x12, 0x04, 0x0A, 0x02, 0x20, 0x01}),
       "ItemProperties.field_4 has wire type Varint"},
      {"field number 0", bytes({0x00}), "key"},
      {"wire type 6", bytes({0x0E}), "key"},
      {"wire type 7", bytes({0x0F}), "key"},
      {"end group alone", bytes({0x0C}), "end-group"},
      {"group closed by another field", bytes({0x1B, 0x24}), "ends with the tag of field 4"},
      {"group never closed", bytes({0x1B, 0x18, 0x01}), "group runs past"},
      {"varint of 11 bytes",
       bytes({0x18, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), "varint"},
      {"tenth varint byte above 1",
       bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), "varint"},
      {"report longer than the body", bytes({0x0A, 0x05, 0x12, 0x00}), "Response.report runs past"},
      {"payload past its report", bytes({0x0A, 0x02, 0x12, 0x05, 'a', 'b', 'c', 'd', 'e'}),
       "Report.payload runs past"},
      {"unknown bytes past the body", bytes({0x22, 0x03, 'a'}), "unknown field"},
      {"fixed64 cut off", bytes({0x19, 1, 2, 3}), "unknown field"},
      {"key cut off", bytes({0x80}), "varint"},
  };
  for (const BadBody& bad : table) {
    const auto decoded = decode_response(bad.body);
    ASSERT_FALSE(decoded.ok()) << bad.name;
    EXPECT_NE(decoded.error().find(bad.reason), std::string::npos)
        << bad.name << ": " << decoded.error();
    pictor_kiln::Response in_place;
    const auto into = kiln::decode_response_into(bad.body, in_place);
    ASSERT_FALSE(into.ok()) << bad.name;
    EXPECT_EQ(into.error(), decoded.error()) << bad.name;
  }
}

// Deep nesting is bounded, so a hostile body cannot exhaust the stack.
TEST(ReplyDecoding, NestingBeyondTheLimitFailsInsteadOfRecursing) {
  const google::protobuf::LogSilencer quiet;
  for (const std::size_t depth : {std::size_t{50}, std::size_t{150}, std::size_t{100'000}}) {
    std::string body;
    for (std::size_t i = 0; i < depth; ++i) body += bytes({0x1B});  // start group 3
    for (std::size_t i = 0; i < depth; ++i) body += bytes({0x1C});  // end group 3
    gen::Response expected;
    const auto decoded = decode_response(body);
    EXPECT_EQ(decoded.ok(), expected.ParseFromString(body)) << depth;
    if (depth > 100) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_NE(decoded.error().find("too deeply"), std::string::npos) << decoded.error();
    }
  }
}

}  // namespace
