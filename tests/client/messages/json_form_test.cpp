// kiln-send's JSON form against libprotobuf's own JSON for the same messages:
// going through the plain messages loses nothing and changes nothing.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json_form.hpp"
#include "pictor_kiln/protobuf_adapter.hpp"
#include "pictor_kiln_generated.pb.h"

namespace {

namespace gen = pictor_kiln::generated;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

TEST(JsonForm, RequestsReadAsLibprotobufReadsThem) {
  const std::vector<std::string> table = {
      "{}",
      R"({"url": "file:///photos/cat.jpg"})",
      R"({"url": "caf\u00e9 \"1\"\n\ud83d\ude00"})",
      R"({"transformation": {}})",
      R"({"transformation": {"effects": [{}, {}, {}]}})",
      R"({"url": "a", "transformation": {"position": 0.5, "rotation": 90, "insets_top": 0.25,
          "insets_left": -1, "insetsRight": 1e-30, "insetsBottom": 3e38, "flip_mode": -1}})",
      R"({"transformation": {"rotation": "NaN", "position": "-Infinity", "flipMode": 2147483647}})",
      R"({"transformation": {"rotation": -0.0, "flip_mode": "-7"}})",
      R"({"url": null, "transformation": null})",
  };
  for (const std::string& json : table) {
    gen::Request reference;
    JsonParseOptions options;
    options.ignore_unknown_fields = false;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &reference, options).ok())
        << json;
    const auto ours = pictor_kiln::request_from_json(json);
    ASSERT_TRUE(ours.ok()) << json << ": " << ours.error();
    EXPECT_EQ(pictor_kiln::encode_request(*ours), reference.SerializeAsString()) << json;
  }
}

TEST(JsonForm, WhatLibprotobufRefusesIsRefusedWithItsMessage) {
  for (const std::string json :
       {R"({"colour": 1})", R"({"url": 3})", R"({"transformation": {"flip_mode": 1.5}})",
        R"({"url": "a")", "[]", ""}) {
    gen::Request reference;
    JsonParseOptions options;
    options.ignore_unknown_fields = false;
    const auto status = google::protobuf::util::JsonStringToMessage(json, &reference, options);
    ASSERT_FALSE(status.ok()) << json;
    const auto ours = pictor_kiln::request_from_json(json);
    ASSERT_FALSE(ours.ok()) << json;
    EXPECT_EQ(ours.error(), std::string(status.message()));
  }
}

using FillResponse = void (*)(gen::Response&);

gen::ReportItem& item_of(gen::Response& r) {
  return *r.mutable_report()->mutable_item();
}

TEST(JsonForm, RepliesPrintAsLibprotobufPrintsThem) {
  const FillResponse table[] = {
      [](gen::Response&) {},
      [](gen::Response& r) { r.mutable_notice()->set_payload(std::string("\0\xFF\x01 n", 5)); },
      [](gen::Response& r) { r.mutable_report(); },
      [](gen::Response& r) { r.mutable_report()->set_payload("report"); },
      [](gen::Response& r) { item_of(r); },  // what the worker answers
      [](gen::Response& r) { item_of(r).mutable_data(); },
      [](gen::Response& r) {
        gen::ReportItem& i = item_of(r);
        i.set_payload("item");
        gen::ItemProperties& p = *i.mutable_data()->mutable_properties();
        p.set_field_1("one");
        p.set_field_2(0xFFFF'FFFFu);
        p.set_field_4(-0.0f);
        p.set_field_5(std::numeric_limits<float>::quiet_NaN());
        p.set_field_8("\xC3\xA9");
        p.set_field_10(-std::numeric_limits<float>::infinity());
        p.set_field_11(-5);
        p.set_field_12(true);
        i.mutable_data()->mutable_note()->set_payload("note");
      },
      [](gen::Response& r) { item_of(r).mutable_number()->set_value(-1); },
      [](gen::Response& r) { item_of(r).mutable_number(); },
      [](gen::Response& r) { item_of(r).mutable_mark(); },
  };
  for (const FillResponse fill : table) {
    gen::Response reference;
    fill(reference);
    JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    std::string expected;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(reference, &expected, options).ok());
    EXPECT_EQ(pictor_kiln::response_to_json(pictor_kiln::response_from_protobuf(reference)),
              expected);
  }
}

}  // namespace
