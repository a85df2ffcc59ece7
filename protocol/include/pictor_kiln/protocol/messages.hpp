// The messages a parent and the worker exchange, as plain values, in the two
// forms the two sides hold them in.
//
//   message Request        { string url = 1; Transformation transformation = 2; }
//   message Transformation { repeated Effect effects = 1; float position = 2;
//                            float rotation = 3; float insets_top = 4;
//                            float insets_left = 5; float insets_right = 6;
//                            float insets_bottom = 7; int32 flip_mode = 8; }
//   message Effect         { }
//   message Response       { oneof content { Report report = 1; Notice notice = 2; } }
//   message Report         { ReportItem item = 1; bytes payload = 2; }
//   message Notice         { bytes payload = 1; }
//   message ReportItem     { bytes payload = 1;
//                            oneof state { ItemData data = 2; ItemNumber number = 3;
//                                          ItemMark mark = 4; } }
//   message ItemData       { ItemProperties properties = 1; ItemNote note = 2; }
//   message ItemNumber     { int32 value = 1; }
//   message ItemMark       { }
//   message ItemNote       { bytes payload = 1; }
//   message ItemProperties { bytes field_1 = 1; uint32 field_2 = 2; uint32 field_3 = 3;
//                            float field_4 = 4; float field_5 = 5; uint32 field_6 = 6;
//                            bytes field_7 = 7; bytes field_8 = 8; bytes field_9 = 9;
//                            float field_10 = 10; int32 field_11 = 11; bool field_12 = 12; }
//
// pictor_kiln::Request, pictor_kiln::Response and their parts own their data:
// the client's users build and read them (a message field is a std::optional,
// present or not as on the wire; a oneof is a std::variant whose
// std::monostate alternative means "none set"; `bytes` and `string` are
// std::string). kiln::Request is the worker's view of a decoded request: it
// copies nothing out of the packet body, and keeps a list of effects, which
// carry no data, as its length.
//
// Equality is field by field, so a NaN float never equals itself. C++17, no
// dependencies: the client's public headers include this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

namespace kiln {

// An effect carries no data: the worker's view shares the owning form's.
using pictor_kiln::Effect;

struct Transformation {
  std::uint64_t effects = 0;  // how many
  float position = 0.0f;
  float rotation = 0.0f;
  float insets_top = 0.0f;
  float insets_left = 0.0f;
  float insets_right = 0.0f;
  float insets_bottom = 0.0f;
  std::int32_t flip_mode = 0;
};

// `url` points into the packet body the request was decoded from, which
// outlives it (the request loop drops the request before the body): a 64 MiB
// url costs no second 64 MiB.
struct Request {
  std::string_view url;  // valid UTF-8, inside the decoded body
  std::optional<Transformation> transformation;
};

inline bool operator==(const Transformation& a, const Transformation& b) {
  return a.effects == b.effects && a.position == b.position && a.rotation == b.rotation &&
         a.insets_top == b.insets_top && a.insets_left == b.insets_left &&
         a.insets_right == b.insets_right && a.insets_bottom == b.insets_bottom &&
         a.flip_mode == b.flip_mode;
}
inline bool operator!=(const Transformation& a, const Transformation& b) {
  return !(a == b);
}
inline bool operator==(const Request& a, const Request& b) {
  return a.url == b.url && a.transformation == b.transformation;
}
inline bool operator!=(const Request& a, const Request& b) {
  return !(a == b);
}

}  // namespace kiln
