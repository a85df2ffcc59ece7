/*
 * Hand-written proto3 wire codec: encode_request writes a Request's url and optional
 * Transformation, and decode_response parses a Response body into nested structs. Encoding first
 * sizes the Transformation with transformation_size, then writes through Writer into one reserved
 * string; the size and the write must agree, because the length precedes the body. Decoding runs
 * one ResponseDecoder whose field handlers recurse through message(), narrowing limit_ to each
 * nested message and spending one unit of a depth budget per level. Unknown fields are skipped,
 * and the first failure stops the decode with its reason.
 */
#include "engine/message_codec.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "messages/wire.hpp"

namespace pictor_kiln {
namespace {

namespace wire = kiln::wire;
using wire::WireType;

// ---- Encoding

// libprotobuf writes a proto3 float whose bits are not all zero, -0.0 and NaN
// included, and leaves out the rest; the same here, so the bytes match.
bool float_is_written(float value) {
  // Compares bits, not values: -0.0 has its sign bit set and is written, while +0.0 is left out.
  return std::bit_cast<std::uint32_t>(value) != 0;
}

// An int32 travels sign-extended to 64 bits: a negative one takes 10 bytes.
std::uint64_t int32_on_wire(std::int32_t value) {
  // Going through int64 sign-extends, so -1 becomes all 64 bits set and a 10-byte varint.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Pairs a field number with the Transformation member holding it, so that sizing and encoding walk
// the same fields in the same order.
struct FloatOf {
  std::uint32_t field;
  float Transformation::*member;
};
constexpr FloatOf kTransformationFloats[] = {
    {2, &Transformation::position},     {3, &Transformation::rotation},
    {4, &Transformation::insets_top},   {5, &Transformation::insets_left},
    {6, &Transformation::insets_right}, {7, &Transformation::insets_bottom},
};
// Field numbers 2 to 8 give keys below 128, so each key is one byte.
constexpr std::uint32_t kFlipModeField = 8;

// Must count exactly the bytes encode_request writes inside field 2. For example, two effects,
// rotation 1.5 and flip_mode -1 give 4 + 5 + (1 + 10) = 20.
std::size_t transformation_size(const Transformation& t) {
  // An effect is its key and a zero length.
  std::size_t size = 2 * t.effects.size();
  for (const FloatOf& f : kTransformationFloats) {
    if (float_is_written(t.*f.member)) size += 1 + 4;
  }
  if (t.flip_mode != 0) size += 1 + wire::varint_size(int32_on_wire(t.flip_mode));
  return size;
}

// Appends to a string sized for the whole message beforehand.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void varint(std::uint64_t value) {
    std::uint8_t bytes[wire::kMaxVarintBytes];
    append(bytes, wire::write_varint(bytes, value));
  }
  void key(std::uint32_t field, WireType type) { varint(wire::make_key(field, type)); }
  void fixed32(std::uint32_t value) {
    std::uint8_t bytes[4];
    append(bytes, wire::store_fixed32(bytes, value));
  }
  // An empty `bytes` writes just the key and a zero length, which is how each effect is encoded.
  void length_delimited(std::uint32_t field, std::string_view bytes) {
    key(field, WireType::LengthDelimited);
    varint(bytes.size());
    out_.append(bytes);
  }

 private:
  void append(const std::uint8_t* begin, const std::uint8_t* end) {
    out_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }

  std::string& out_;
};

// ---- Decoding

// Nesting a decode may enter, skipped groups included: libprotobuf's default.
// The schema itself nests five deep.
constexpr int kDepthBudget = 100;

struct Key {
  std::uint32_t field;
  WireType type;
};

// Keeps the alternative already held so that a repeated field merges into it; another alternative
// replaces whatever the oneof held, so the last one seen wins.
template <class T, class Variant>
T& oneof_member(Variant& oneof) {
  if (T* member = std::get_if<T>(&oneof)) return *member;
  return oneof.template emplace<T>();
}

// Creates the optional submessage on first sight; later occurrences merge into it.
template <class T>
T& present(std::optional<T>& field) {
  return field ? *field : field.emplace();
}

// One decode of one body. Each step returns false once the decode has failed,
// with the reason in `error_`. `limit_` is the end of the message being read:
// nothing inside a nested message may run past it.
class ResponseDecoder {
 public:
  // Holds raw pointers into `body`, which must outlive run(); decode_response runs it at once.
  explicit ResponseDecoder(std::string_view body)
      : p_(reinterpret_cast<const std::uint8_t*>(body.data())), limit_(p_ + body.size()) {}

  // The top level gets the full depth budget, and each nested message spends one unit. Both
  // alternatives of Response.content go through oneof_member.
  Result<Response, std::string> run() {
    Response response;
    const bool ok = fields(kDepthBudget, [&](Key key, int budget) {
      switch (key.field) {
        case 1:
          return message(key, "Response.report", budget, oneof_member<Report>(response.content),
                         &ResponseDecoder::report_field);
        case 2:
          return message(key, "Response.notice", budget, oneof_member<Notice>(response.content),
                         &ResponseDecoder::notice_field);
        default:
          return skip(key, budget);
      }
    });
    if (!ok) return Err{std::move(error_)};
    return response;
  }

 private:
  // Several Report.item fields merge into one item, through present().
  bool report_field(Key key, int budget, Report& report) {
    switch (key.field) {
      case 1:
        return message(key, "Report.item", budget, present(report.item),
                       &ResponseDecoder::item_field);
      case 2:
        return bytes(key, "Report.payload", report.payload);
      default:
        return skip(key, budget);
    }
  }

  bool notice_field(Key key, int budget, Notice& notice) {
    if (key.field == 1) return bytes(key, "Notice.payload", notice.payload);
    return skip(key, budget);
  }

  bool item_field(Key key, int budget, ReportItem& item) {
    switch (key.field) {
      case 1:
        return bytes(key, "ReportItem.payload", item.payload);
      case 2:
        return message(key, "ReportItem.data", budget, oneof_member<ItemData>(item.state),
                       &ResponseDecoder::data_field);
      case 3:
        return message(key, "ReportItem.number", budget, oneof_member<ItemNumber>(item.state),
                       &ResponseDecoder::number_field);
      case 4:
        return message(key, "ReportItem.mark", budget, oneof_member<ItemMark>(item.state),
                       &ResponseDecoder::mark_field);
      default:
        return skip(key, budget);
    }
  }

  bool data_field(Key key, int budget, ItemData& data) {
    switch (key.field) {
      case 1:
        return message(key, "ItemData.properties", budget, present(data.properties),
                       &ResponseDecoder::properties_field);
      case 2:
        return message(key, "ItemData.note", budget, present(data.note),
                       &ResponseDecoder::note_field);
      default:
        return skip(key, budget);
    }
  }

  bool number_field(Key key, int budget, ItemNumber& number) {
    if (key.field == 1) return int32(key, "ItemNumber.value", number.value);
    return skip(key, budget);
  }

  // ItemMark has no known fields, yet each one is still checked while it is skipped.
  bool mark_field(Key key, int budget, ItemMark&) { return skip(key, budget); }

  bool note_field(Key key, int budget, ItemNote& note) {
    if (key.field == 1) return bytes(key, "ItemNote.payload", note.payload);
    return skip(key, budget);
  }

  bool properties_field(Key key, int budget, ItemProperties& p) {
    switch (key.field) {
      case 1:
        return bytes(key, "ItemProperties.field_1", p.field_1);
      case 2:
        return uint32(key, "ItemProperties.field_2", p.field_2);
      case 3:
        return uint32(key, "ItemProperties.field_3", p.field_3);
      case 4:
        return float32(key, "ItemProperties.field_4", p.field_4);
      case 5:
        return float32(key, "ItemProperties.field_5", p.field_5);
      case 6:
        return uint32(key, "ItemProperties.field_6", p.field_6);
      case 7:
        return bytes(key, "ItemProperties.field_7", p.field_7);
      case 8:
        return bytes(key, "ItemProperties.field_8", p.field_8);
      case 9:
        return bytes(key, "ItemProperties.field_9", p.field_9);
      case 10:
        return float32(key, "ItemProperties.field_10", p.field_10);
      case 11:
        return int32(key, "ItemProperties.field_11", p.field_11);
      // Any nonzero varint is true; for example, 2 decodes as true.
      case 12: {
        std::uint64_t raw;
        if (!varint_of(key, "ItemProperties.field_12", raw)) return false;
        p.field_12 = raw != 0;
        return true;
      }
      default:
        return skip(key, budget);
    }
  }

  // Reads fields up to `limit_`, handing each to `on_field(key, budget)`.
  template <class OnField>
  bool fields(int budget, OnField on_field) {
    // Each read stays within limit_, so a successful loop leaves p_ exactly at limit_.
    while (p_ < limit_) {
      Key key;
      if (!read_key(key)) return false;
      if (key.type == WireType::EndGroup) return fail("an end-group tag outside a group");
      if (!on_field(key, budget)) return false;
    }
    return true;
  }

  // A nested message, merged into `target` field by field.
  template <class T>
  bool message(Key key, std::string_view name, int budget, T& target,
               bool (ResponseDecoder::*field)(Key, int, T&)) {
    // A zero budget fails before the length is read, so nesting beyond kDepthBudget is refused
    // even for an empty message.
    if (!expect(key, WireType::LengthDelimited, name)) return false;
    if (budget == 0) return fail("messages nested too deeply");
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > left()) return cut_off(name);
    const std::uint8_t* const outer_limit = limit_;
    limit_ = p_ + length;
    const bool ok = fields(budget - 1, [&](Key inner, int inner_budget) {
      return (this->*field)(inner, inner_budget, target);
    });
    // Restored on failure too, although the decode stops anyway.
    limit_ = outer_limit;
    return ok;
  }

  // assign replaces any earlier value, so the last occurrence of a scalar bytes field wins.
  bool bytes(Key key, std::string_view name, std::string& value) {
    if (!expect(key, WireType::LengthDelimited, name)) return false;
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > left()) return cut_off(name);
    value.assign(reinterpret_cast<const char*>(p_), length);
    p_ += length;
    return true;
  }

  bool varint_of(Key key, std::string_view name, std::uint64_t& raw) {
    return expect(key, WireType::Varint, name) && read_varint(raw);
  }

  // 32-bit integers keep the low 32 bits of the varint, as libprotobuf does.
  bool uint32(Key key, std::string_view name, std::uint32_t& value) {
    std::uint64_t raw;
    if (!varint_of(key, name, raw)) return false;
    value = static_cast<std::uint32_t>(raw);
    return true;
  }

  // A negative int32 arrives as a 10-byte sign-extended varint; its low 32 bits 0xFFFFFFFF become
  // -1.
  bool int32(Key key, std::string_view name, std::int32_t& value) {
    std::uint32_t low;
    if (!uint32(key, name, low)) return false;
    value = static_cast<std::int32_t>(low);
    return true;
  }

  bool float32(Key key, std::string_view name, float& value) {
    if (!expect(key, WireType::ThirtyTwoBit, name)) return false;
    if (left() < 4) return cut_off(name);
    value = std::bit_cast<float>(wire::load_fixed32(p_));
    p_ += 4;
    return true;
  }

  // Steps over a field this side does not know, as far as it is well formed.
  bool skip(Key key, int budget) {
    std::uint64_t length = 0;
    switch (key.type) {
      case WireType::Varint:
        return read_varint(length);
      case WireType::SixtyFourBit:
        length = 8;
        break;
      case WireType::LengthDelimited:
        if (!read_varint(length)) return false;
        break;
      case WireType::StartGroup:
        return skip_group(key.field, budget);
      case WireType::EndGroup:
        return fail("an end-group tag outside a group");
      case WireType::ThirtyTwoBit:
        length = 4;
        break;
    }
    if (length > left()) return fail("an unknown field runs past the end of its message");
    p_ += length;
    return true;
  }

  // Reads keys until the end-group tag of `field`. Inner groups recurse through skip with one unit
  // less of budget, so deep group nesting fails like deep messages.
  bool skip_group(std::uint32_t field, int budget) {
    if (budget == 0) return fail("groups nested too deeply");
    for (;;) {
      if (p_ == limit_) return fail("a group runs past the end of its message");
      Key key;
      if (!read_key(key)) return false;
      if (key.type == WireType::EndGroup) {
        if (key.field == field) return true;
        return fail("a group of field " + std::to_string(field) + " ends with the tag of field " +
                    std::to_string(key.field));
      }
      if (!skip(key, budget - 1)) return false;
    }
  }

  bool read_key(Key& key) {
    std::uint64_t raw;
    if (!read_varint(raw)) return false;
    const std::uint64_t type = raw & 7;
    const std::uint64_t field = raw >> 3;
    // Rejects keys above 32 bits, field 0, and the wire types 6 and 7, which proto does not
    // define.
    if (raw > 0xFFFF'FFFFu || field == 0 || type > 5) {
      return fail("a field key that is not one: " + std::to_string(raw));
    }
    key = {static_cast<std::uint32_t>(field), static_cast<WireType>(type)};
    return true;
  }

  bool read_varint(std::uint64_t& value) {
    if (wire::read_varint(p_, limit_, value)) return true;
    return fail("a varint cut off by the end of its message, or longer than 10 bytes");
  }

  bool expect(Key key, WireType wanted, std::string_view name) {
    if (key.type == wanted) return true;
    return fail(std::string(name) + " has wire type " + std::string(wire::name(key.type)) +
                ", not " + std::string(wire::name(wanted)));
  }

  bool cut_off(std::string_view name) {
    return fail(std::string(name) + " runs past the end of its message");
  }

  // Returns false so that every caller unwinds at once; no later step runs, so the first reason
  // stands.
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  // Never negative: every read checks limit_ before moving p_.
  std::size_t left() const { return static_cast<std::size_t>(limit_ - p_); }

  const std::uint8_t* p_;
  const std::uint8_t* limit_;
  std::string error_;
};

}  // namespace

// Writes only what proto3 would: an empty url, an absent transformation, zero-bit floats and a
// zero flip_mode are left out.
std::string encode_request(const Request& request) {
  const std::size_t nested =
      request.transformation ? transformation_size(*request.transformation) : 0;
  std::string out;
  // Two keys of one byte, two lengths, the url and the transformation.
  out.reserve(2 * (1 + wire::kMaxVarintBytes) + request.url.size() + nested);
  Writer writer(out);
  if (!request.url.empty()) writer.length_delimited(1, request.url);
  if (request.transformation) {
    const Transformation& t = *request.transformation;
    writer.key(2, WireType::LengthDelimited);
    writer.varint(nested);
    // Each effect is an empty submessage under field 1, two bytes, matching the 2-per-effect count
    // in transformation_size.
    for (std::size_t i = 0; i < t.effects.size(); ++i) writer.length_delimited(1, {});
    for (const FloatOf& f : kTransformationFloats) {
      const float value = t.*f.member;
      if (!float_is_written(value)) continue;
      writer.key(f.field, WireType::ThirtyTwoBit);
      writer.fixed32(std::bit_cast<std::uint32_t>(value));
    }
    if (t.flip_mode != 0) {
      writer.key(kFlipModeField, WireType::Varint);
      writer.varint(int32_on_wire(t.flip_mode));
    }
  }
  return out;
}

// Each call decodes with a fresh decoder, so no error text or depth carries over between bodies.
Result<Response, std::string> decode_response(std::string_view body) {
  return ResponseDecoder(body).run();
}

}  // namespace pictor_kiln
