// Decoding hand-written bodies, valid and hostile. Outcomes are compared as
// text forms: the request's when it decodes, the DecodeError's when it fails,
// which is exactly what the worker would log or stop with.
#include <gtest/gtest.h>

#include <string>

#include "byte_helpers.hpp"
#include "messages/text_form.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"

namespace kiln {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::cat;
using testing::hex;
using testing::repeat;
using testing::varint;

// Decodes the body and renders either the decoded request or the DecodeError through to_text, so
// one string comparison covers success and failure and a mismatch shows which side was taken.
std::string outcome(const Bytes& body) {
  const auto result = decode_request(body.data(), body.size());
  return result ? to_text(*result) : to_text(result.error());
}

// One labelled input for check(): the raw body and the full text outcome() must produce; name is
// used only as trace context.
struct Case {
  const char* name;
  Bytes body;
  std::string expected;
};

// Every case runs even after a failure, since EXPECT_EQ does not stop the loop; the body is
// printed as hex beside any mismatch so the failing bytes can be read directly.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Tags each failure below with the case name, so the failing entry in the long tables can be
    // found.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.body), c.expected) << testing::to_hex(c.body);
  }
}

// Builds the expected Transformation text with the four insets fixed at 0.0; effects is the
// already-joined list body, for example "Effect, Effect", and the defaults give the text of an
// empty transformation.
std::string transformation(std::string_view effects, std::string_view position = "0.0",
                           std::string_view rotation = "0.0", std::string_view flip_mode = "0") {
  std::string t = "Transformation { effects: [";
  t += effects;
  t += "], position: ";
  t += position;
  t += ", rotation: ";
  t += rotation;
  // The insets are never parameterised; cases that set them spell the whole text out, as the
  // every-float case does.
  t += ", insets_top: 0.0, insets_left: 0.0, insets_right: 0.0, insets_bottom: 0.0, flip_mode: ";
  t += flip_mode;
  t += " }";
  return t;
}

// quoted_url must already carry its quotes; an empty transformation_form means the field was
// absent and yields None, so a present but empty transformation has to be passed as
// transformation("").
std::string request(std::string_view quoted_url, std::string_view transformation_form) {
  std::string r = "Request { url: ";
  r += quoted_url;
  r += ", transformation: ";
  if (transformation_form.empty()) {
    r += "None";
  } else {
    r += "Some(";
    r += transformation_form;
    r += ')';
  }
  r += " }";
  return r;
}

// stack is the already-joined list of (message, field) pairs, innermost first; an empty stack
// gives "stack: []".
std::string error(std::string_view description, std::string_view stack) {
  return "DecodeError { description: \"" + std::string(description) + "\", stack: [" +
         std::string(stack) + "] }";
}

// Stacks shared by many cases. Entries run from the innermost field outward, so a failure inside
// an effect lists the effects field before the request's transformation field.
constexpr const char* kInRequestUrl = R"(("Request", "url"))";
constexpr const char* kInTransformation = R"(("Request", "transformation"))";
constexpr const char* kInEffects =
    R"(("Transformation", "effects"), ("Request", "transformation"))";

// A length-delimited field: key, varint length, body.
Bytes delimited(std::uint8_t key, const Bytes& body) {
  // The length is the body size written as a varint, so bodies of 128 bytes or more get a
  // multi-byte length, as the 1 MiB url in LargeCounts does.
  return cat({Bytes{key}, varint(body.size()), body});
}

// Bodies that must decode; each expected text shows which fields survived, where repeated fields
// ended up and what was dropped.
TEST(DecodeRequest, ValidBodies) {
  // An effect body holding several fields, among them a nested group and, per its trailing note,
  // the largest field number; the expected text is a bare "Effect", so none of this content
  // reaches the decoded Transformation.
  const Bytes effect_with_fields =
      cat({hex("08 96 01"), hex("11 01 02 03 04 05 06 07 08"), hex("1A 02 61 62"),
           hex("23 2B 2C 24"), hex("2D 00 00 00 00"), hex("F8 FF FF FF 0F 00")});  // field 2^29 - 1
  // Merge rules are pinned here: a repeated url replaces the earlier one even with an empty
  // string, while a second transformation merges into the first field by field and its effects are
  // added after the first one's.
  check({
      {"empty body", {}, request(R"("")", "")},
      {"present but empty transformation", hex("12 00"), request(R"("")", transformation(""))},
      {"url", cat({hex("0A 05"), bytes_of("a.png")}), request(R"("a.png")", "")},
      {"non-ASCII url", cat({hex("0A 02"), bytes_of("\xC3\xA9")}), request("\"\xC3\xA9\"", "")},
      {"last url wins", hex("0A 01 61 0A 02 62 63"), request(R"("bc")", "")},
      {"empty url after a long one", hex("0A 02 62 63 0A 00"), request(R"("")", "")},
      {"second transformation merges into the first",
       cat({delimited(0x12, hex("0A 00 0A 00 1D 00 00 B4 42")),
            delimited(0x12, hex("0A 00 15 00 00 C0 3F"))}),
       request(R"("")", transformation("Effect, Effect, Effect", "1.5", "90.0"))},
      {"later float replaces earlier", delimited(0x12, hex("15 00 00 C0 3F 15 00 00 B4 42")),
       request(R"("")", transformation("", "90.0"))},
      {"every float field in order",
       delimited(0x12, hex("15 00 00 80 3F 1D 00 00 00 40 25 00 00 40 40"
                           "2D 00 00 80 40 35 00 00 A0 40 3D 00 00 C0 40")),
       "Request { url: \"\", transformation: Some(Transformation { effects: [], position: 1.0, "
       "rotation: 2.0, insets_top: 3.0, insets_left: 4.0, insets_right: 5.0, insets_bottom: "
       "6.0, flip_mode: 0 }) }"},
      {"an effect's fields are dropped", delimited(0x12, delimited(0x0A, effect_with_fields)),
       request(R"("")", transformation("Effect"))},
      {"unknown request fields",
       hex("18 05 21 01 02 03 04 05 06 07 08 22 01 00 2B 2C 35 00 00 00 00"), request(R"("")", "")},
      {"unknown transformation fields",
       delimited(0x12, hex("48 05 51 01 02 03 04 05 06 07 08 5A 01 00 63 64 6D 00 00 00 00")),
       request(R"("")", transformation(""))},
      {"groups nest with their own numbers", hex("1B 23 2B 2C 24 1C"), request(R"("")", "")},
      {"flip_mode as ten-byte -1", delimited(0x12, hex("40 FF FF FF FF FF FF FF FF FF 01")),
       request(R"("")", transformation("", "0.0", "0.0", "-1"))},
      {"flip_mode keeps the low 32 bits", delimited(0x12, cat({hex("40"), varint(0x1'0000'0005)})),
       request(R"("")", transformation("", "0.0", "0.0", "5"))},
      {"flip_mode lowest int32", delimited(0x12, cat({hex("40"), varint(0xFFFF'FFFF'8000'0000)})),
       request(R"("")", transformation("", "0.0", "0.0", "-2147483648"))},
      {"padded varints", hex("0A 80 00 12 80 80 00"), request(R"("")", transformation(""))},
  });
}

// Description and stack of each failure are pinned, so changing an error message or the order of
// checks breaks these cases; in these cases the stack is empty for failures at top level and while
// skipping unknown fields or groups.
TEST(DecodeRequest, MalformedBodies) {
  // The key checks run in the order the group comment gives: 2^32 + 7 has wire type 7 in its low
  // bits yet is reported as an invalid key value, because the size check comes first.
  check({
      // Keys: size, then wire type, then field number.
      {"key 0", hex("00"), error("invalid tag value: 0", "")},
      {"key 6", hex("06"), error("invalid wire type value: 6", "")},
      {"key 7", hex("07"), error("invalid wire type value: 7", "")},
      {"key 2^32", varint(std::uint64_t{1} << 32), error("invalid key value: 4294967296", "")},
      {"key 2^32 + 7", varint((std::uint64_t{1} << 32) + 7),
       error("invalid key value: 4294967303", "")},
      {"largest key", hex("FF FF FF FF FF FF FF FF FF 01"),
       error("invalid key value: 18446744073709551615", "")},
      {"cut-off key", hex("80"), error("invalid varint", "")},
      {"key with a 10th byte of 2", hex("80 80 80 80 80 80 80 80 80 02"),
       error("invalid varint", "")},
      {"eleven-byte key", hex("80 80 80 80 80 80 80 80 80 80 00"), error("invalid varint", "")},
      {"key after a valid field", hex("0A 00 00"), error("invalid tag value: 0", "")},

      // Wire-type mismatches of defined fields, with every wire-type name.
      {"url as varint", hex("08 01"),
       error("invalid wire type: Varint (expected LengthDelimited)", kInRequestUrl)},
      {"url as 64-bit", hex("09"),
       error("invalid wire type: SixtyFourBit (expected LengthDelimited)", kInRequestUrl)},
      {"url as start group", hex("0B"),
       error("invalid wire type: StartGroup (expected LengthDelimited)", kInRequestUrl)},
      {"url as end group", hex("0C"),
       error("invalid wire type: EndGroup (expected LengthDelimited)", kInRequestUrl)},
      {"transformation as 32-bit", hex("15 00 00 00 00"),
       error("invalid wire type: ThirtyTwoBit (expected LengthDelimited)", kInTransformation)},
      {"effect as varint", hex("12 02 08 00"),
       error("invalid wire type: Varint (expected LengthDelimited)", kInEffects)},
      {"flip_mode as 32-bit", hex("12 05 45 00 00 00 00"),
       error("invalid wire type: ThirtyTwoBit (expected Varint)",
             R"(("Transformation", "flip_mode"), ("Request", "transformation"))")},
      {"position as end group", hex("12 01 14"),
       error("invalid wire type: EndGroup (expected ThirtyTwoBit)",
             R"(("Transformation", "position"), ("Request", "transformation"))")},

      // url.
      {"url length missing", hex("0A"), error("invalid varint", kInRequestUrl)},
      {"url longer than the body", hex("0A 03 61 62"), error("buffer underflow", kInRequestUrl)},
      {"url not UTF-8", hex("0A 02 C3 28"),
       error("invalid string value: data is not UTF-8 encoded", kInRequestUrl)},
      {"valid url then invalid one", hex("0A 01 61 0A 01 FF"),
       error("invalid string value: data is not UTF-8 encoded", kInRequestUrl)},
      {"url with a surrogate", hex("0A 03 ED A0 80"),
       error("invalid string value: data is not UTF-8 encoded", kInRequestUrl)},

      // Nested lengths.
      {"transformation longer than the body", hex("12 05 15"),
       error("buffer underflow", kInTransformation)},
      {"transformation length missing", hex("12"), error("invalid varint", kInTransformation)},
      {"position cut off by the end of the body", hex("12 03 15 00 00"),
       error("buffer underflow",
             R"(("Transformation", "position"), ("Request", "transformation"))")},
      {"transformation ends inside a float", hex("12 03 15 00 00 00 00"),
       error("delimited length exceeded", kInTransformation)},
      {"transformation ends inside flip_mode", hex("12 01 40 01"),
       error("delimited length exceeded", kInTransformation)},
      {"flip_mode cut off", hex("12 02 40 80"),
       error("invalid varint",
             R"(("Transformation", "flip_mode"), ("Request", "transformation"))")},
      {"effect reaches past the transformation", hex("12 02 0A 02 08 01"),
       error("delimited length exceeded", kInTransformation)},
      {"effect longer than the body", hex("12 02 0A 05"), error("buffer underflow", kInEffects)},
      {"malformed varint inside an effect", hex("12 04 0A 02 08 80"),
       error("invalid varint", kInEffects)},
      {"end group inside an effect", hex("12 03 0A 01 0C"),
       error("unexpected end group tag", kInEffects)},
      {"failure inside a second transformation", hex("12 00 12 02 10 00"),
       error("invalid wire type: Varint (expected ThirtyTwoBit)",
             R"(("Transformation", "position"), ("Request", "transformation"))")},

      // Skipped fields.
      {"unknown 64-bit cut off", hex("19 00 00 00"), error("buffer underflow", "")},
      {"unknown 32-bit cut off", hex("1D 00 00"), error("buffer underflow", "")},
      {"unknown length-delimited too long", hex("1A 05 00"), error("buffer underflow", "")},
      {"unknown length-delimited length missing", hex("1A"), error("invalid varint", "")},
      {"unknown varint cut off", hex("18 80"), error("invalid varint", "")},
      {"unknown varint missing", hex("18"), error("invalid varint", "")},
      {"end group at top level", hex("1C"), error("unexpected end group tag", "")},
      {"end group in transformation", hex("12 01 4C"),
       error("unexpected end group tag", kInTransformation)},
      {"group closed with another number", hex("1B 24"), error("unexpected end group tag", "")},
      {"groups closed out of order", hex("1B 23 1C 24"), error("unexpected end group tag", "")},
      {"group never closed", hex("1B"), error("invalid varint", "")},
      {"group with a bad key", hex("1B 07"), error("invalid wire type value: 7", "")},
      {"group with a cut-off field", hex("1B 1D 00"), error("buffer underflow", "")},
  });
}

// Fields 2 to 7 of a transformation are its six floats in order; each is sent with the wrong wire
// type and the stack must name the matching field.
TEST(DecodeRequest, FloatFieldNamesInStack) {
  const char* names[] = {"position",    "rotation",     "insets_top",
                         "insets_left", "insets_right", "insets_bottom"};
  for (std::uint8_t field = 2; field <= 7; ++field) {
    // The key is field << 3 with wire type 0, followed by a zero value: for field 2 that is 0x10
    // 0x00, inside a two-byte transformation.
    const Bytes bad = cat({hex("12 02"), Bytes{static_cast<std::uint8_t>(field << 3), 0x00}});
    EXPECT_EQ(outcome(bad), error("invalid wire type: Varint (expected ThirtyTwoBit)",
                                  "(\"Transformation\", \"" + std::string(names[field - 2]) +
                                      "\"), (\"Request\", \"transformation\")"));
  }
}

// Groups nested `depth` deep under field `field`, `inner` in the innermost.
Bytes groups(std::uint32_t field, int depth, const Bytes& inner = {}) {
  // Start and end keys use wire types 3 and 4 with the same field number; for field 3 they are
  // 0x1B and 0x1C, the bytes the hand-written group cases use.
  const Bytes open = varint(field << 3 | 3);
  const Bytes close = varint(field << 3 | 4);
  // All opens come before all closes, so the nesting is exactly depth deep and inner sits in the
  // deepest group.
  return cat({repeat(open, static_cast<std::size_t>(depth)), inner,
              repeat(close, static_cast<std::size_t>(depth))});
}

// The budget is counted from the top of the body: 100 empty groups pass and 101 fail, while a
// field in the innermost of 100 groups already fails. Entering a transformation uses up one level
// and entering an effect inside it a second, so the limit comes one and two groups earlier there.
TEST(DecodeRequest, RecursionBudget) {
  const std::string limit = "recursion limit reached";
  check({
      // Top level: 100 levels.
      {"100 groups", groups(3, 100), request(R"("")", "")},
      {"101 groups", groups(3, 101), error(limit, "")},
      {"a field in the 100th group", groups(3, 100, hex("08 00")), error(limit, "")},
      {"a field in the 99th group", groups(3, 99, hex("08 00")), request(R"("")", "")},
      // Inside a transformation one level is used up.
      {"99 groups in a transformation", delimited(0x12, groups(9, 99)),
       request(R"("")", transformation(""))},
      {"100 groups in a transformation", delimited(0x12, groups(9, 100)),
       error(limit, kInTransformation)},
      // Inside an effect two are.
      {"98 groups in an effect", delimited(0x12, delimited(0x0A, groups(1, 98))),
       request(R"("")", transformation("Effect"))},
      {"99 groups in an effect", delimited(0x12, delimited(0x0A, groups(1, 99))),
       error(limit, kInEffects)},
  });
}

// Fields are checked directly instead of through to_text, which would need a multi-megabyte
// expected string; effects is held as a count, so 200000 empty effects compare as a single number.
TEST(DecodeRequest, LargeCounts) {
  // 200000 effects and a 1 MiB url: nothing is limited but the body.
  const std::string url(1 << 20, 'u');
  // Each "0A 00" is one empty effect, so the transformation body is 400000 bytes and its length
  // needs a multi-byte varint.
  const Bytes body =
      cat({delimited(0x0A, bytes_of(url)), delimited(0x12, repeat(hex("0A 00"), 200000))});
  const auto result = decode_request(body.data(), body.size());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->url, url);
  ASSERT_TRUE(result->transformation.has_value());
  EXPECT_EQ(result->transformation->effects, 200000u);
}

}  // namespace
}  // namespace kiln
