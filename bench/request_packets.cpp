/*
 * Encodes benchmark request bodies by hand in the protobuf wire format and wraps them into
 * packets. Varints, field keys, length-delimited fields and fixed 32-bit floats are appended to a
 * growing string. The transformation is built as its own message first and then nested as a bytes
 * field of the request body, after the url. `packet` frames the finished body.
 */
#include "request_packets.hpp"

#include <bit>
#include <cstdint>

namespace kiln::bench {
namespace {

constexpr std::string_view kTypicalUrl =
    "file:///home/user/Pictures/holidays/2023-summer/IMG_20230715_183042_panorama.jpg";

// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 gives 0xAC
// then 0x02.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The key is the field number shifted left three bits, or'd with the wire type: field 1 as bytes
// (type 2) gives 0x0A, and field 8 as a varint (type 0) gives 0x40.
void append_key(std::string& out, int field, int wire_type) {
  append_varint(out, static_cast<std::uint64_t>(field << 3 | wire_type));
}

void append_bytes_field(std::string& out, int field, std::string_view bytes) {
  append_key(out, field, 2);
  append_varint(out, bytes.size());
  out.append(bytes);
}

void append_float_field(std::string& out, int field, float value) {
  append_key(out, field, 5);
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Wire type 5 is four bytes, lowest first.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(bits >> shift));
}

std::string packet(std::string_view body) { return packet_bytes(body); }

}  // namespace

std::string typical_request_packet() {
  std::string transformation;
  for (int i = 0; i < 3; ++i) append_bytes_field(transformation, 1, "");  // empty Effect
  append_float_field(transformation, 2, 0.5f);                            // position
  append_float_field(transformation, 3, 90.0f);                           // rotation
  append_float_field(transformation, 4, 12.0f);                           // insets_top
  append_float_field(transformation, 5, 4.5f);                            // insets_left
  append_float_field(transformation, 6, 4.5f);                            // insets_right
  append_float_field(transformation, 7, 12.0f);                           // insets_bottom
  append_key(transformation, 8, 0);                                       // flip_mode
  append_varint(transformation, 1);

  std::string body;
  append_bytes_field(body, 1, kTypicalUrl);
  append_bytes_field(body, 2, transformation);
  return packet(body);
}

std::string long_url_request_packet(std::size_t url_bytes) {
  // Characters a url is made of, none that its log line would escape.
  constexpr std::string_view kUrlCharacters = "abcdefghijklmnopqrstuvwxyz0123456789/-_.";
  std::string url = "file:///";
  url.reserve(url_bytes);
  while (url.size() < url_bytes) url.push_back(kUrlCharacters[url.size() % kUrlCharacters.size()]);
  url.resize(url_bytes);

  std::string body;
  append_bytes_field(body, 1, url);
  return packet(body);
}

}  // namespace kiln::bench
