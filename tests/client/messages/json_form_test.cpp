// The protocol library's JSON form (what kiln-send reads and prints) against
// libprotobuf's own JSON reader and printer for the same messages: the same
// request or both refuse, and the same text for a reply. Seeds are fixed.
#include "pictor_kiln/protocol/json_form.hpp"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pictor_kiln.pb.h"
#include "pictor_kiln/protobuf_adapter.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "random_replies.hpp"

namespace {

namespace gen = pictor_kiln::proto;
using kiln::testing::Rng;
using Limits = std::numeric_limits<float>;

// libprotobuf's reading of `json`: the request's wire bytes, or nothing.
std::optional<std::string> reference_read(const std::string& json) {
  gen::Request reference;
  google::protobuf::util::JsonParseOptions options;
  // Unknown names must fail in the reference too; otherwise every misspelled or unknown field that
  // ours refuses would count as a disagreement.
  options.ignore_unknown_fields = false;
  // Any error status counts as a refusal: only whether each side refuses is compared, never the
  // reference's message.
  if (!google::protobuf::util::JsonStringToMessage(json, &reference, options).ok()) {
    return std::nullopt;
  }
  // The result is compared as encoded bytes, so two readings agree only when they hold the same
  // fields and values and both encoders write them in the same order.
  return reference.SerializeAsString();
}

// Ours, the same way.
std::optional<std::string> our_read(const std::string& json) {
  // The result holds either the request or an error text; a refusal becomes nullopt here and its
  // text is dropped.
  const auto request = kiln::request_from_json(json);
  if (!request) return std::nullopt;
  // Encoding with the library's own codec gives bytes that compare directly with reference_read's
  // SerializeAsString output.
  return kiln::encode_request(request.value());
}

// Both readers must agree on accepting or refusing; only when both accept are the bytes compared.
// A text both refuse passes without any check of why.
void expect_read_alike(const std::string& json) {
  const auto reference = reference_read(json);
  const auto ours = our_read(json);
  // When ours refused and the reference did not, the text is read a second time just to show our
  // error in the failure message.
  EXPECT_EQ(ours.has_value(), reference.has_value())
      << json << (ours ? "" : ": " + kiln::request_from_json(json).error());
  if (ours && reference) {
    EXPECT_EQ(*ours, *reference) << json;
  }
}

// The table runs from texts both accept, through numeric and string edge cases, to texts both
// refuse and texts that are not JSON at all. Each case only checks agreement, so its group heading
// is not itself asserted.
TEST(JsonForm, RequestsReadAsLibprotobufReadsThem) {
  const std::vector<std::string> table = {
      // Valid, with both kinds of names, nulls and repeated names.
      "{}",
      " {\"url\" : \"file:///photos/cat.jpg\" }\n",
      R"({"url": null, "transformation": null})",
      R"({"transformation": {}})",
      R"({"url": "a", "transformation": {"position": 0.5, "rotation": 90, "insets_top": 0.25,
          "insets_left": -1, "insetsRight": 1e-30, "insetsBottom": 3e38, "flip_mode": -1}})",
      R"({"transformation": {"flipMode": 1, "flip_mode": 2}})",
      R"({"transformation": {"flipMode": 1, "flip_mode": null}})",
      R"({"transformation": {"flipMode": 1, "flip_mode": 0}})",
      R"({"url": "a", "url": "b"})",
      R"({"transformation": {"rotation": 1}, "transformation": {"flip_mode": 2}})",
      R"({"transformation": {"rotation": 1}, "transformation": null})",
      R"({"transformation": {"effects": [{}, {}, {}]}})",
      R"({"transformation": {"effects": [null, {}, null]}})",
      R"({"transformation": {"effects": {}}})",
      R"({"transformation": {"effects": [{}], "effects": {}}})",
      R"({"transformation": {"effects": []}})",
      // Numbers: as numbers and as strings, at the edges of their ranges.
      R"({"transformation": {"rotation": "NaN", "position": "-Infinity", "insets_top": "Infinity"}})",
      R"({"transformation": {"flip_mode": 2147483647, "rotation": -0.0}})",
      R"({"transformation": {"flip_mode": -2147483648.0, "rotation": -0}})",
      R"({"transformation": {"flip_mode": "-2147483648", "rotation": "-0"}})",
      R"({"transformation": {"flip_mode": "+7", "rotation": "+1"}})",
      R"({"transformation": {"flip_mode": "007", "rotation": "007.50"}})",
      R"({"transformation": {"flip_mode": 1e2, "rotation": 1E-2}})",
      R"({"transformation": {"flip_mode": 1.0, "rotation": 16777217}})",
      R"({"transformation": {"flip_mode": 0e5, "rotation": 9007199254740993}})",
      R"({"transformation": {"rotation": "9007199254740993"}})",
      R"({"transformation": {"rotation": 18446744073709551616}})",
      R"({"transformation": {"rotation": 3.4028235e38}})",
      R"({"transformation": {"rotation": 3.4028235677e38}})",
      R"({"transformation": {"rotation": -3.4028235677e38}})",
      R"({"transformation": {"rotation": "3.4028234663852886e38"}})",
      R"({"transformation": {"rotation": "-3.4028234663852887e38"}})",
      R"({"transformation": {"rotation": 1e-400, "position": "1e-400"}})",
      R"({"transformation": {"rotation": 0.000000000000000000000000000000000000000000001}})",
      R"({"transformation": {"rotation": "1e-46", "position": "1e-45"}})",
      R"({"transformation": {"rotation": "0x1p3", "position": "0X1.8P-1"}})",
      R"({"transformation": {"rotation": "0x.8", "position": "-0x1.fffffep127"}})",
      R"({"transformation": {"rotation": "1.", "position": ".5", "insets_top": "1e+5"}})",
      // Strings: escapes, surrogate pairs, UTF-8 as it is.
      R"({"url": "caf\u00e9 \"1\"\n\ud83d\ude00"})",
      R"({"url": "\uD83D\uDE00 \u0000 \/\b\f\n\r\t\\"})",
      "{\"url\": \"\xC3\xA9\xE7\x8C\xAB\xF0\x9F\x98\x80\"}",
      // Refused by both.
      R"({"colour": 1})",
      R"({"Url": "a"})",
      R"({"flipMode": 1})",
      R"({"transformation": {"FlipMode": 1}})",
      R"({"transformation": {"insets_Top": 1}})",
      R"({"url": 3})",
      R"({"url": true})",
      R"({"url": ["a"]})",
      R"({"url": {}})",
      R"({"transformation": 5})",
      R"({"transformation": "x"})",
      R"({"transformation": []})",
      R"({"transformation": {"effects": 1}})",
      R"({"transformation": {"effects": [1]}})",
      R"({"transformation": {"effects": [{"a": 1}]}})",
      R"({"transformation": {"flip_mode": 1.5}})",
      R"({"transformation": {"flip_mode": 2147483648}})",
      R"({"transformation": {"flip_mode": -2147483649}})",
      R"({"transformation": {"flip_mode": "2147483648"}})",
      R"({"transformation": {"flip_mode": 1e10}})",
      R"({"transformation": {"flip_mode": 1e-300}})",
      R"({"transformation": {"flip_mode": "1e2"}})",
      R"({"transformation": {"flip_mode": "1.0"}})",
      R"({"transformation": {"flip_mode": " 1"}})",
      R"({"transformation": {"flip_mode": "1 "}})",
      R"({"transformation": {"flip_mode": ""}})",
      R"({"transformation": {"flip_mode": "0x10"}})",
      R"({"transformation": {"flip_mode": "-"}})",
      R"({"transformation": {"flip_mode": "Infinity"}})",
      R"({"transformation": {"flip_mode": true}})",
      R"({"transformation": {"flip_mode": {}}})",
      R"({"transformation": {"rotation": "nan"}})",
      R"({"transformation": {"rotation": "-NaN"}})",
      R"({"transformation": {"rotation": "+Infinity"}})",
      R"({"transformation": {"rotation": "inf"}})",
      R"({"transformation": {"rotation": " 1.5"}})",
      R"({"transformation": {"rotation": "1.5 "}})",
      R"({"transformation": {"rotation": ""}})",
      R"({"transformation": {"rotation": "1e"}})",
      R"({"transformation": {"rotation": "0x"}})",
      R"({"transformation": {"rotation": "0x1p"}})",
      R"({"transformation": {"rotation": "1_0"}})",
      R"({"transformation": {"rotation": 1e39}})",
      R"({"transformation": {"rotation": 3.4028235678e38}})",
      R"({"transformation": {"rotation": "3.4028235e38"}})",
      R"({"transformation": {"rotation": "0x1.ffffffp127"}})",
      R"({"transformation": {"rotation": "1e400"}})",
      R"({"transformation": {"rotation": 1e400}})",
      R"({"transformation": {"rotation": true}})",
      R"({"transformation": {"rotation": [1]}})",
      R"({"url": "\ud800"})",
      R"({"url": "\udc00"})",
      R"({"url": "\ud83dx"})",
      R"({"url": "\ud83d\u0041"})",
      R"({"url": "\ud83d\ud83d"})",
      R"({"url": "\u00"})",
      // Not JSON, or not an object.
      "",
      "[]",
      "null",
      "\"\"",
      "{",
      R"({"url": "a")",
      R"({"url" "a"})",
      R"({"url": })",
      R"({"url": "a"} x)",
      R"({,})",
      R"({"transformation": {"rotation": 1,, "flip_mode": 2}})",
      R"({"transformation": {"effects": [,]}})",
      R"({"transformation": {"flip_mode": 01}})",
      R"({"transformation": {"flip_mode": -}})",
      R"({"transformation": {"flip_mode": 1 2}})",
      R"({"transformation": {"rotation": .5}})",
      R"({"transformation": {"rotation": +1}})",
      R"({"transformation": {"rotation": 1.2.3}})",
      R"({"transformation": {"rotation": 1e5e5}})",
  };
  // Every entry goes through the same check; a failing one prints its own JSON, so the failure can
  // be traced without an index.
  for (const std::string& json : table) expect_read_alike(json);
}

// Where libprotobuf's reader is laxer than JSON, ours refuses (json_form.hpp).
TEST(JsonForm, WhatIsNotJsonIsRefusedWhereLibprotobufTakesIt) {
  // Each text here is one the reference takes but that is not strict JSON: unquoted or
  // single-quoted names, trailing commas, bad escapes, a raw tab in a string, or a number with a
  // bare dot.
  for (const std::string json : {
           R"({url: "a"})",
           R"({'url': 'a'})",
           R"({"url": "a",})",
           R"({"transformation": {"effects": [{},]}})",
           R"({"url": "\x"})",
           "{\"url\": \"a\tb\"}",
           R"({"transformation": {"rotation": 1.}})",
           R"({"transformation": {"rotation": -.5}})",
           R"({"transformation": {"effects": [[{}]]}})",
       }) {
    // This premise check keeps each case meaningful: a text both refuse would prove nothing about
    // ours being stricter.
    EXPECT_TRUE(reference_read(json).has_value()) << json;
    EXPECT_FALSE(our_read(json).has_value()) << json;
  }
}

// Messages are compared exactly, so any wording change in request_from_json shows up here. Syntax
// errors give a byte position counted from 1: in {"url": "a" "b"} the second opening quote is the
// 13th byte, and in the empty text the missing value sits at byte 1.
TEST(JsonForm, ARefusalNamesTheFieldOrThePlace) {
  struct Case {
    std::string json;
    std::string message;
  };
  // In the case with a valid escaped url before the bad transformation, the message names only the
  // transformation, so it is that field, not the url before it, that the refusal points at.
  const Case cases[] = {
      {R"({"colour": 1})", R"(request field "colour": no such field)"},
      {R"({"transformation": {"effects": [{"a": 1}]}})",
       R"(request field "a" in transformation.effects[0]: no such field)"},
      {R"({"transformation": {"flip_mode": 1.5}})",
       "request field transformation.flip_mode: invalid value 1.5 for a int32"},
      {R"({"transformation": {"rotation": "1e400"}})",
       R"(request field transformation.rotation: invalid value "1e400" for a float)"},
      {R"({"url": "\ud83d\ude00\u00e9", "transformation": [1, 2]})",
       "request field transformation: expected an object, got [1, 2]"},
      {"[]", "request field (request): expected an object, got []"},
      {"{\"url\": \"\xFF\"}", "request field url: not valid UTF-8 text"},
      {R"({"url": "a" "b"})", "not JSON at byte 13: expected , or } after a field"},
      {R"({"url": "\ud800"})", "not JSON at byte 16: a high surrogate comes alone"},
      {R"({"transformation": {"rotation": {"a": [1]}}})",
       R"(request field transformation.rotation: invalid value {"a": [1]} for a float)"},
      {R"({"url": x})", "not JSON at byte 9: expected a value"},
      {"", "not JSON at byte 1: expected a value"},
  };
  for (const Case& c : cases) {
    const auto request = kiln::request_from_json(c.json);
    // ASSERT ends the test at the first unexpected acceptance, since error() would have nothing to
    // read.
    ASSERT_FALSE(request.ok()) << c.json;
    EXPECT_EQ(request.error(), c.message);
  }
}

TEST(JsonForm, DeepNestingIsRefusedWithoutRecursion) {
  // Nesting is read only as deep as the schema goes; a value quoted in a
  // message is skipped by counting brackets. A million levels would
  // overflow the stack of a recursive reader.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  // The deep text is placed where a string, the repeated effects field, a float, an unknown field
  // and the whole request are expected, so each path through the reader meets it.
  for (const std::string& json :
       {R"({"url": )" + deep + "}", R"({"transformation": {"effects": )" + deep + "}}",
        R"({"transformation": {"rotation": )" + deep + "}}", R"({"colour": )" + deep + "}", deep}) {
    // Only refusal is checked; what this case really proves is that the call returns at all
    // instead of exhausting the stack.
    EXPECT_FALSE(kiln::request_from_json(json).ok());
  }
}

// ---- Replies

float random_float(Rng& rng) {
  // About 30% of draws take one of these listed values: both zeros, plain and hard-to-print
  // magnitudes, the float limits, the smallest subnormal, both infinities and a quiet NaN.
  static constexpr float kSpecial[] = {0.0f,
                                       -0.0f,
                                       1.5f,
                                       0.1f,
                                       90.0f,
                                       -1.0f,
                                       1e16f,
                                       123456.0f,
                                       1234567.0f,
                                       1e-5f,
                                       Limits::max(),
                                       Limits::lowest(),
                                       Limits::min(),
                                       Limits::denorm_min(),
                                       Limits::infinity(),
                                       -Limits::infinity(),
                                       Limits::quiet_NaN()};
  if (std::bernoulli_distribution(0.3)(rng)) {
    return kSpecial[std::uniform_int_distribution<std::size_t>(0, std::size(kSpecial) - 1)(rng)];
  }
  // The other 70% reinterpret 32 random bits, which also yields subnormals and NaNs with arbitrary
  // payloads and signs.
  const auto bits = std::uniform_int_distribution<std::uint32_t>()(rng);
  float f;
  // memcpy copies the bits into the float instead of casting between pointer types.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

using kiln::testing::chance;
using kiln::testing::random_bytes;

// Shapes come out roughly as: 20% a notice (with a payload 80% of the time), 8% an empty response,
// and 72% a report, of which 90% also get an item filled with random floats.
void fill_response(Rng& rng, gen::Response& response) {
  if (chance(rng, 0.2)) {
    if (chance(rng, 0.8)) response.mutable_notice()->set_payload(random_bytes(rng));
    return;
  }
  if (chance(rng, 0.1)) return;
  gen::Report& report = *response.mutable_report();
  if (chance(rng, 0.5)) report.set_payload(random_bytes(rng));
  if (chance(rng, 0.1)) return;
  client_test::fill_item(rng, *report.mutable_item(), random_float);
}

// libprotobuf's JSON with the options kiln-send's output has always had.
std::string reference_print(const gen::Response& response) {
  google::protobuf::util::JsonPrintOptions options;
  // These print fields that hold their default values and keep the schema's snake_case names,
  // which our printer must match.
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string json;
  // EXPECT rather than ASSERT because this helper returns a value; a failed print yields an empty
  // text that then mismatches.
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(response, &json, options).ok());
  return json;
}

// Ours prints what libprotobuf prints. On Windows libprotobuf's digits are
// the C runtime's printf's, which differ for the same floats: there the two
// texts are compared by what they read as.
void expect_printed_alike(const gen::Response& reference) {
  // The reference message is first converted to the library's own type, so this path also covers
  // response_from_protobuf.
  const std::string ours = kiln::response_to_json(pictor_kiln::response_from_protobuf(reference));
  const std::string expected = reference_print(reference);
#ifdef _WIN32
  // Both texts are parsed back and re-encoded; equal bytes mean they denote the same values even
  // if their digits differ.
  gen::Response ours_read;
  gen::Response expected_read;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ours, &ours_read).ok()) << ours;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(expected, &expected_read).ok());
  EXPECT_EQ(ours_read.SerializeAsString(), expected_read.SerializeAsString()) << ours << "\n"
                                                                              << expected;
#else
  // Elsewhere the printed texts must match character for character.
  EXPECT_EQ(ours, expected);
#endif
}

// A fixed seed makes any failure repeatable; breaking at the first failure stops thousands of
// follow-on messages.
TEST(JsonForm, RandomRepliesPrintAsLibprotobufPrintsThem) {
  Rng rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    gen::Response reference;
    fill_response(rng, reference);
    expect_printed_alike(reference);
    // HasFailure also sees failures from the helpers called above, since they are reported to the
    // running test.
    if (HasFailure()) break;
  }
}

TEST(JsonForm, EveryFloatExponentPrintsAsLibprotobufPrintsIt) {
  // Each binary exponent, with a few mantissas: where %g turns from plain
  // digits to an exponent, and where six digits stop reading back.
  Rng rng(7);
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (int i = 0; i < 40; ++i) {
      // The exponent fills bits 23 to 30 and the sign bit stays 0. The first 8 of each exponent's
      // 40 values keep only the top 7 mantissa bits (mask 0x7F0000), giving short values such as 1
      // + k/128 at exponent 127; the rest use all 23. Exponent 0 gives zero and subnormals, 255
      // infinity or NaN.
      const std::uint32_t bits =
          exponent << 23 | (std::uniform_int_distribution<std::uint32_t>(0, (1u << 23) - 1)(rng) &
                            (i < 8 ? 0x7F0000u : 0x7FFFFFu));
      float value;
      std::memcpy(&value, &bits, sizeof value);
      gen::Response reference;
      // Each value is printed alone inside an otherwise empty report, so any difference comes from
      // this one float.
      reference.mutable_report()->mutable_item()->mutable_data()->mutable_properties()->set_field_4(
          value);
      expect_printed_alike(reference);
      // return, not break, because one failing exponent is enough to end the whole sweep.
      if (HasFailure()) return;
    }
  }
}

// ---- Requests made up at random

std::string random_float_json(Rng& rng) {
  // Half the time a listed text is used, mixing plain numbers, quoted numbers, special words,
  // null, true and values beyond float range.
  static const char* const kTexts[] = {"0",       "-0",           "-0.0",         "1.5",
                                       "\"1.5\"", "\"NaN\"",      "\"Infinity\"", "\"-Infinity\"",
                                       "1e38",    "3.4028235e38", "-3.5e38",      "\"0x1p-149\"",
                                       "1e-46",   "\"-1e-46\"",   "\"+2.5E+3\"",  "\"7.\"",
                                       "\".25\"", "16777217",     "null",         "true",
                                       "\"\"",    "\"1e39\"",     "2e-310"};
  if (chance(rng, 0.5))
    return kTexts[std::uniform_int_distribution<std::size_t>(0, std::size(kTexts) - 1)(rng)];
  char text[64];
  // Otherwise a random double scaled by a power of ten from 10^-45 to 10^40 reaches magnitudes
  // near 1e46, well past float's range at both ends.
  const double value = std::uniform_real_distribution<double>(-1e6, 1e6)(rng) *
                       std::pow(10.0, std::uniform_int_distribution<int>(-45, 40)(rng));
  // It is printed with 1 to 17 significant digits, quoted 30% of the time, so both the number and
  // the string forms are read.
  std::snprintf(text, sizeof text, chance(rng, 0.3) ? "\"%.*g\"" : "%.*g",
                std::uniform_int_distribution<int>(1, 17)(rng), value);
  return text;
}

std::string random_int_json(Rng& rng) {
  // 60% of draws take a listed text, including values one past int32's ends and forms the readers
  // accept or refuse differently as strings and numbers.
  static const char* const kTexts[] = {
      "0",      "-0",     "1",          "-1",     "2147483647", "-2147483648", "2147483648",
      "\"12\"", "\"-7\"", "\"+7\"",     "1.0",    "1e2",        "\"1e2\"",     "1.5",
      "null",   "\"\"",   "4294967296", "-2.0e9", "false"};
  if (chance(rng, 0.6))
    return kTexts[std::uniform_int_distribution<std::size_t>(0, std::size(kTexts) - 1)(rng)];
  // The rest lie between ±3e9, so a good share overflow int32 and must be refused by both.
  return std::to_string(std::uniform_int_distribution<std::int64_t>(-3000000000, 3000000000)(rng));
}

std::string random_effects_json(Rng& rng) {
  // These cover an empty and a null list, a bare object, null elements, a non-object element, an
  // unknown field and a string.
  static const char* const kTexts[] = {"[]",  "{}",           "null", "[{}]", "[{}, null, {}]",
                                       "[1]", "[{\"x\": 1}]", "\"a\""};
  return kTexts[std::uniform_int_distribution<std::size_t>(0, std::size(kTexts) - 1)(rng)];
}

std::string random_request_json(Rng& rng) {
  // Each row pairs a field's schema name with its camelCase JSON name; either may be picked, and
  // both readers must take both.
  static const char* const kTransformationNames[][2] = {{"effects", "effects"},
                                                        {"position", "position"},
                                                        {"rotation", "rotation"},
                                                        {"insets_top", "insetsTop"},
                                                        {"insets_left", "insetsLeft"},
                                                        {"insets_right", "insetsRight"},
                                                        {"insets_bottom", "insetsBottom"},
                                                        {"flip_mode", "flipMode"}};
  std::string json = "{";
  const auto add = [&](const std::string& name, const std::string& value) {
    // json starts as "{", so a size above 1 means a field is already present and a comma is
    // needed.
    if (json.size() > 1) json += ", ";
    json += "\"" + name + "\": " + value;
  };
  if (chance(rng, 0.7)) add("url", chance(rng, 0.9) ? "\"file:///a\\u00e9.jpg\"" : "null");
  // Up to two transformation fields per request, so repeated names at the top level are exercised
  // as well.
  const int transformations = std::uniform_int_distribution<int>(0, 2)(rng);
  for (int t = 0; t < transformations; ++t) {
    std::string inner = "{";
    const int count = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < count; ++i) {
      const std::size_t which = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
      const char* name = kTransformationNames[which][chance(rng, 0.5) ? 1 : 0];
      // This name is neither listed spelling, so a request containing it must be refused by both
      // readers.
      if (chance(rng, 0.02)) name = "insetsleft";
      // Index 0 is effects and index 7 is flip_mode; every other index names a float field.
      const std::string value = which == 0   ? random_effects_json(rng)
                                : which == 7 ? random_int_json(rng)
                                             : random_float_json(rng);
      if (inner.size() > 1) inner += ", ";
      inner += "\"" + std::string(name) + "\": " + value;
    }
    // A null transformation sometimes follows a real one, testing how a later null treats an
    // earlier value.
    add("transformation", chance(rng, 0.05) ? "null" : inner + "}");
  }
  return json + "}";
}

// Random requests extend the table's cases with combinations of names, repeats and edge values.
TEST(JsonForm, RandomRequestsReadAsLibprotobufReadsThem) {
  Rng rng(1217);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string json = random_request_json(rng);
    expect_read_alike(json);
    // Ours is read again only to count acceptances; its agreement was already checked above.
    if (our_read(json)) ++accepted;
    if (HasFailure()) break;
  }
  // Both outcomes are well exercised.
  EXPECT_GT(accepted, 2000);
  // Together the two bounds mean neither accepting nor refusing dominates, so both paths of the
  // comparison are tested.
  EXPECT_LT(accepted, 18000);
}

}  // namespace
