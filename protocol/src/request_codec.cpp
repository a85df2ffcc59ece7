#include "pictor_kiln/protocol/request_codec.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/protocol/utf8.hpp"
#include "pictor_kiln/protocol/wire.hpp"
#include "table_schema.hpp"

namespace kiln {

namespace {

using wire::Fault;
using wire::Key;
using wire::WireType;

// ---- Encoding

using RequestSchema = wire::TableSchema;

// ---- Decoding

// The float fields of Transformation, by field number.
struct FloatField {
  std::string_view name;
  float Transformation::*member;
};
constexpr std::array<FloatField, 6> kFloatFields{{
    {"position", &Transformation::position},
    {"rotation", &Transformation::rotation},
    {"insets_top", &Transformation::insets_top},
    {"insets_left", &Transformation::insets_left},
    {"insets_right", &Transformation::insets_right},
    {"insets_bottom", &Transformation::insets_bottom},
}};
constexpr std::uint32_t kFirstFloatField = 2;

// One decode of one body. Every step returns false once the decode has failed;
// the fields it passes through on the way out add themselves to the error's
// stack, and the description is worded from the reader's fault at the end,
// unless a step of this decoder wrote its own.
//
// Every bounds check is made against the end of the whole body, also inside a
// nested message: a field that runs past a nested message's end is caught when
// that message is left, by comparing where decoding stopped with where the
// message should have ended.
class RequestDecoder {
 public:
  RequestDecoder(const std::uint8_t* body, std::size_t size) : reader_(body, body + size) {}

  Result<Request, DecodeError> run() {
    Request request;
    if (!request_fields(request)) {
      if (error_.description.empty()) error_.description = describe_fault();
      return Err(std::move(error_));
    }
    request.url = url_;
    return request;
  }

 private:
  bool request_fields(Request& request) {
    while (!reader_.at_limit()) {
      Key key;
      if (!reader_.read_key(key)) return false;
      switch (key.field) {
        case 1:
          if (!url(key.type)) return failed_in("Request", "url");
          break;
        case 2:
          if (!transformation(key.type, request, wire::kNestingBudget - 1)) {
            return failed_in("Request", "transformation");
          }
          break;
        default:
          if (!skip(key, wire::kNestingBudget)) return false;
      }
    }
    return true;
  }

  bool url(WireType type) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    std::string_view bytes;
    if (!reader_.read_length_delimited(bytes)) return false;
    // The last url wins.
    url_ = {};
    if (!utf8::is_valid(bytes)) return fail("invalid string value: data is not UTF-8 encoded");
    url_ = bytes;
    return true;
  }

  // `budget` is the one the transformation's own fields are handled with. A
  // second transformation merges into the first.
  bool transformation(WireType type, Request& request, int budget) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    Transformation& t =
        request.transformation ? *request.transformation : request.transformation.emplace();
    const std::uint8_t* nested_end;
    if (!reader_.read_nested_end(nested_end)) return false;
    while (reader_.position() < nested_end) {
      Key key;
      if (!reader_.read_key(key)) return false;
      if (!transformation_field(key, t, budget)) return false;
    }
    return leave_nested(nested_end);
  }

  bool transformation_field(Key key, Transformation& t, int budget) {
    if (key.field == 1) {
      if (!effect(key.type, budget)) return failed_in("Transformation", "effects");
      ++t.effects;
      return true;
    }
    if (key.field >= kFirstFloatField && key.field < kFirstFloatField + kFloatFields.size()) {
      const FloatField& field = kFloatFields[key.field - kFirstFloatField];
      if (!read_float(key.type, t.*field.member)) return failed_in("Transformation", field.name);
      return true;
    }
    if (key.field == 8) {
      if (!read_int32(key.type, t.flip_mode)) return failed_in("Transformation", "flip_mode");
      return true;
    }
    return skip(key, budget);
  }

  // An effect has no fields: its body is validated by skipping every field.
  bool effect(WireType type, int budget) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    if (budget == 0) return fail("recursion limit reached");
    const std::uint8_t* nested_end;
    if (!reader_.read_nested_end(nested_end)) return false;
    while (reader_.position() < nested_end) {
      Key key;
      if (!reader_.read_key(key)) return false;
      if (!skip(key, budget - 1)) return false;
    }
    return leave_nested(nested_end);
  }

  bool read_float(WireType type, float& value) {
    if (!expect(type, WireType::ThirtyTwoBit)) return false;
    std::uint32_t bits;
    if (!reader_.read_fixed32(bits)) return false;
    value = wire::float_of_bits(bits);
    return true;
  }

  // An int32 travels sign-extended to 64 bits; its low 32 bits are the value.
  bool read_int32(WireType type, std::int32_t& value) {
    if (!expect(type, WireType::Varint)) return false;
    std::uint64_t raw;
    if (!reader_.read_varint(raw)) return false;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return true;
  }

  bool skip(Key key, int budget) { return reader_.skip(key, budget, wire::DepthRule::EveryField); }

  bool expect(WireType actual, WireType expected) {
    if (actual == expected) return true;
    std::string description = "invalid wire type: ";
    description += wire::name(actual);
    description += " (expected ";
    description += wire::name(expected);
    description += ')';
    return fail(std::move(description));
  }

  bool leave_nested(const std::uint8_t* nested_end) {
    if (reader_.position() != nested_end) return fail("delimited length exceeded");
    return true;
  }

  // The reader's limit is the end of the body, so a group cut off by it is a
  // key cut off by it. The key checks come in this order: size, wire type,
  // field number.
  std::string describe_fault() const {
    switch (reader_.fault()) {
      case Fault::BadVarint:
      case Fault::GroupPastLimit:
        return "invalid varint";
      case Fault::BadKey: {
        const std::uint64_t raw = reader_.raw_key();
        if (raw > 0xFFFF'FFFFu) return "invalid key value: " + std::to_string(raw);
        if ((raw & 7) > 5) return "invalid wire type value: " + std::to_string(raw & 7);
        return "invalid tag value: 0";
      }
      case Fault::PastLimit:
        return "buffer underflow";
      case Fault::EndGroupOutsideGroup:
      case Fault::GroupEndMismatch:
        return "unexpected end group tag";
      case Fault::TooDeep:
        return "recursion limit reached";
      case Fault::None:
        break;
    }
    assert(false);
    return {};
  }

  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  bool failed_in(std::string_view message, std::string_view field) {
    error_.stack.emplace_back(message, field);
    return false;
  }

  wire::WireReader reader_;
  std::string_view url_;
  DecodeError error_;
};

}  // namespace

namespace {

// The request's body, encoded after `room` bytes left for the caller.
std::string encode_after(std::size_t room, const pictor_kiln::Request& request) {
  const std::uint64_t size = wire::size_of<RequestSchema>(request);
  std::string out(room + static_cast<std::size_t>(size), '\0');
  auto* const bytes = reinterpret_cast<std::uint8_t*>(out.data());
  [[maybe_unused]] const std::uint8_t* end =
      wire::write_message<RequestSchema>(bytes + room, request);
  assert(end == bytes + out.size());
  return out;
}

}  // namespace

std::string encode_request(const pictor_kiln::Request& request) {
  return encode_after(0, request);
}

std::string encode_request_packet(const pictor_kiln::Request& request) {
  std::string out = encode_after(kPacketHeaderSize, request);
  const PacketHeader header = encode_packet_header(out.size() - kPacketHeaderSize);
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

Result<Request, DecodeError> decode_request(const std::uint8_t* body, std::size_t size) {
  return RequestDecoder(body, size).run();
}

}  // namespace kiln
