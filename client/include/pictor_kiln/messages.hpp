// The messages a parent exchanges with a pictor-kiln worker, as plain values.
//
// They mirror share/pictor-kiln/pictor_kiln.proto field for field: a message
// field is a std::optional (present or not, as on the wire), a oneof is a
// std::variant whose std::monostate alternative means "none set", `bytes` and
// `string` are std::string. The library encodes and decodes them itself, so
// neither this header nor the library needs libprotobuf.
//
//   pictor_kiln::Request request;
//   request.url = "file:///photos/cat.jpg";
//   request.transformation.emplace().rotation = 90;
//   std::string body = pictor_kiln::encode_request(request);
//
//   // A Response from Worker::send() or Ticket::get():
//   if (const auto* report = std::get_if<pictor_kiln::Report>(&response.content)) {
//     use(report->payload);
//   }
//
// Equality is field by field, so a NaN float never equals itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pictor_kiln/export.hpp"

namespace pictor_kiln {

struct Effect {};

struct Transformation {
  std::vector<Effect> effects;
  float position = 0;
  float rotation = 0;
  float insets_top = 0;
  float insets_left = 0;
  float insets_right = 0;
  float insets_bottom = 0;
  std::int32_t flip_mode = 0;
};

struct Request {
  std::string url;
  std::optional<Transformation> transformation;
};

struct ItemProperties {
  std::string field_1;
  std::uint32_t field_2 = 0;
  std::uint32_t field_3 = 0;
  float field_4 = 0;
  float field_5 = 0;
  std::uint32_t field_6 = 0;
  std::string field_7;
  std::string field_8;
  std::string field_9;
  float field_10 = 0;
  std::int32_t field_11 = 0;
  bool field_12 = false;
};

struct ItemNote {
  std::string payload;
};

struct ItemData {
  std::optional<ItemProperties> properties;
  std::optional<ItemNote> note;
};

struct ItemNumber {
  std::int32_t value = 0;
};

struct ItemMark {};

struct ReportItem {
  std::string payload;
  std::variant<std::monostate, ItemData, ItemNumber, ItemMark> state;
};

struct Report {
  std::optional<ReportItem> item;
  std::string payload;
};

struct Notice {
  std::string payload;
};

struct Response {
  std::variant<std::monostate, Report, Notice> content;
};

// The body of one request packet: the request in the protobuf wire format,
// byte for byte what libprotobuf writes for the same message.
PICTOR_KILN_API std::string encode_request(const Request& request);

// Written out rather than defaulted, so that C++17 callers have them too.
inline bool operator==(const Effect&, const Effect&) {
  return true;
}
inline bool operator==(const Transformation& a, const Transformation& b) {
  return a.effects == b.effects && a.position == b.position && a.rotation == b.rotation &&
         a.insets_top == b.insets_top && a.insets_left == b.insets_left &&
         a.insets_right == b.insets_right && a.insets_bottom == b.insets_bottom &&
         a.flip_mode == b.flip_mode;
}
inline bool operator==(const Request& a, const Request& b) {
  return a.url == b.url && a.transformation == b.transformation;
}
inline bool operator==(const ItemProperties& a, const ItemProperties& b) {
  return a.field_1 == b.field_1 && a.field_2 == b.field_2 && a.field_3 == b.field_3 &&
         a.field_4 == b.field_4 && a.field_5 == b.field_5 && a.field_6 == b.field_6 &&
         a.field_7 == b.field_7 && a.field_8 == b.field_8 && a.field_9 == b.field_9 &&
         a.field_10 == b.field_10 && a.field_11 == b.field_11 && a.field_12 == b.field_12;
}
inline bool operator==(const ItemNote& a, const ItemNote& b) {
  return a.payload == b.payload;
}
inline bool operator==(const ItemData& a, const ItemData& b) {
  return a.properties == b.properties && a.note == b.note;
}
inline bool operator==(const ItemNumber& a, const ItemNumber& b) {
  return a.value == b.value;
}
inline bool operator==(const ItemMark&, const ItemMark&) {
  return true;
}
inline bool operator==(const ReportItem& a, const ReportItem& b) {
  return a.payload == b.payload && a.state == b.state;
}
inline bool operator==(const Report& a, const Report& b) {
  return a.item == b.item && a.payload == b.payload;
}
inline bool operator==(const Notice& a, const Notice& b) {
  return a.payload == b.payload;
}
inline bool operator==(const Response& a, const Response& b) {
  return a.content == b.content;
}

// C++17 does not derive these from operator==.
inline bool operator!=(const Effect& a, const Effect& b) {
  return !(a == b);
}
inline bool operator!=(const Transformation& a, const Transformation& b) {
  return !(a == b);
}
inline bool operator!=(const Request& a, const Request& b) {
  return !(a == b);
}
inline bool operator!=(const ItemProperties& a, const ItemProperties& b) {
  return !(a == b);
}
inline bool operator!=(const ItemNote& a, const ItemNote& b) {
  return !(a == b);
}
inline bool operator!=(const ItemData& a, const ItemData& b) {
  return !(a == b);
}
inline bool operator!=(const ItemNumber& a, const ItemNumber& b) {
  return !(a == b);
}
inline bool operator!=(const ItemMark& a, const ItemMark& b) {
  return !(a == b);
}
inline bool operator!=(const ReportItem& a, const ReportItem& b) {
  return !(a == b);
}
inline bool operator!=(const Report& a, const Report& b) {
  return !(a == b);
}
inline bool operator!=(const Notice& a, const Notice& b) {
  return !(a == b);
}
inline bool operator!=(const Response& a, const Response& b) {
  return !(a == b);
}

}  // namespace pictor_kiln
