// The reply message, its encoder and the one reply the worker sends.
//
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
// Proto3: scalars holding their default are left out; message fields and
// oneof members are written whenever present, even when empty. Byte fields are
// held in std::string, as bytes, not necessarily text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace kiln {

struct ItemProperties {
  std::string field_1;
  std::uint32_t field_2 = 0;
  std::uint32_t field_3 = 0;
  float field_4 = 0.0f;
  float field_5 = 0.0f;
  std::uint32_t field_6 = 0;
  std::string field_7;
  std::string field_8;
  std::string field_9;
  float field_10 = 0.0f;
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

// An encode that did not fit: the message needs `required` bytes, the output
// buffer had room for `remaining`.
struct EncodeError {
  std::uint64_t required;
  std::uint64_t remaining;

  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// The room a growable byte buffer has in all: the largest signed 64-bit size.
inline constexpr std::uint64_t kByteBufferCapacity = 0x7FFF'FFFF'FFFF'FFFFu;

// Appends the encoding of `response` (one message, no length prefix) to `out`,
// whose room is kByteBufferCapacity minus what it already holds. On failure
// nothing is appended. Only a buffer that already holds nearly 2^63 bytes
// lacks the room for a message that fits in memory.
Result<void, EncodeError> encode_response(const Response& response, std::vector<std::uint8_t>& out);

// The reply to every request: a report whose item is present and empty.
// Encodes to 0A 02 0A 00.
Response fixed_reply();

}  // namespace kiln
