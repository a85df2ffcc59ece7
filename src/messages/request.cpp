#include "messages/request.hpp"

#include <array>
#include <string>

#include "messages/wire.hpp"
#include "text/utf8.hpp"

namespace kiln {

namespace {

using wire::WireType;

// How many levels of nesting a decode may enter. The schema itself nests only
// three deep; the budget bounds groups inside skipped fields, and with them
// the depth of the skipper's recursion.
constexpr int kRecursionBudget = 100;

struct Key {
  std::uint32_t field;
  WireType type;
};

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

// One decode of one body. Every step returns false once the decode has failed,
// after storing the failure in `error_`; the fields it passes through on the
// way out add themselves to the error's stack.
//
// Every bounds check is made against the end of the whole body, also inside a
// nested message: a field that runs past a nested message's end is caught when
// that message is left, by comparing where decoding stopped with where the
// message should have ended.
class RequestDecoder {
 public:
  explicit RequestDecoder(std::span<const std::uint8_t> body)
      : p_(body.data()), end_(body.data() + body.size()) {}

  Result<Request, DecodeError> run() {
    Request request;
    if (!request_fields(request)) return Err(std::move(error_));
    request.url = url_;
    return request;
  }

 private:
  bool request_fields(Request& request) {
    while (p_ < end_) {
      Key key;
      if (!read_key(key)) return false;
      switch (key.field) {
        case 1:
          if (!url(key.type)) return failed_in("Request", "url");
          break;
        case 2:
          if (!transformation(key.type, request, kRecursionBudget - 1)) {
            return failed_in("Request", "transformation");
          }
          break;
        default:
          if (!skip_field(key, kRecursionBudget)) return false;
      }
    }
    return true;
  }

  bool url(WireType type) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > left()) return fail("buffer underflow");
    const std::string_view bytes(reinterpret_cast<const char*>(p_), length);
    p_ += length;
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
    if (!enter_nested(nested_end)) return false;
    while (p_ < nested_end) {
      Key key;
      if (!read_key(key)) return false;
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
    return skip_field(key, budget);
  }

  // An effect has no fields: its body is validated by skipping every field.
  bool effect(WireType type, int budget) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    if (budget == 0) return fail("recursion limit reached");
    const std::uint8_t* nested_end;
    if (!enter_nested(nested_end)) return false;
    while (p_ < nested_end) {
      Key key;
      if (!read_key(key)) return false;
      if (!skip_field(key, budget - 1)) return false;
    }
    return leave_nested(nested_end);
  }

  bool read_float(WireType type, float& value) {
    if (!expect(type, WireType::ThirtyTwoBit)) return false;
    if (left() < 4) return fail("buffer underflow");
    value = std::bit_cast<float>(wire::load_fixed32(p_));
    p_ += 4;
    return true;
  }

  // An int32 travels sign-extended to 64 bits; its low 32 bits are the value.
  bool read_int32(WireType type, std::int32_t& value) {
    if (!expect(type, WireType::Varint)) return false;
    std::uint64_t raw;
    if (!read_varint(raw)) return false;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return true;
  }

  // Validates an unwanted field and steps over it.
  bool skip_field(Key key, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    switch (key.type) {
      case WireType::Varint: {
        std::uint64_t ignored;
        return read_varint(ignored);
      }
      case WireType::SixtyFourBit:
        length = 8;
        break;
      case WireType::LengthDelimited:
        if (!read_varint(length)) return false;
        break;
      case WireType::StartGroup:
        return skip_group(key.field, budget);
      case WireType::EndGroup:
        return fail("unexpected end group tag");
      case WireType::ThirtyTwoBit:
        length = 4;
        break;
    }
    if (length > left()) return fail("buffer underflow");
    p_ += length;
    return true;
  }

  // A group ends at the end-group key with its own field number; the fields
  // inside it are one level deeper.
  bool skip_group(std::uint32_t field, int budget) {
    for (;;) {
      Key key;
      if (!read_key(key)) return false;
      if (key.type == WireType::EndGroup) {
        if (key.field != field) return fail("unexpected end group tag");
        return true;
      }
      if (!skip_field(key, budget - 1)) return false;
    }
  }

  // The checks come in this order: key size, wire type, field number.
  bool read_key(Key& key) {
    std::uint64_t raw;
    if (!read_varint(raw)) return false;
    if (raw > 0xFFFF'FFFFu) return fail("invalid key value: " + std::to_string(raw));
    const std::uint64_t type = raw & 7;
    if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
    if (raw < 8) return fail("invalid tag value: 0");
    key = {static_cast<std::uint32_t>(raw >> 3), static_cast<WireType>(type)};
    return true;
  }

  bool expect(WireType actual, WireType expected) {
    if (actual == expected) return true;
    std::string description = "invalid wire type: ";
    description += wire::name(actual);
    description += " (expected ";
    description += wire::name(expected);
    description += ')';
    return fail(std::move(description));
  }

  bool read_varint(std::uint64_t& value) {
    if (!wire::read_varint(p_, end_, value)) return fail("invalid varint");
    return true;
  }

  bool enter_nested(const std::uint8_t*& nested_end) {
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > left()) return fail("buffer underflow");
    nested_end = p_ + length;
    return true;
  }

  bool leave_nested(const std::uint8_t* nested_end) {
    if (p_ != nested_end) return fail("delimited length exceeded");
    return true;
  }

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  bool failed_in(std::string_view message, std::string_view field) {
    error_.stack.emplace_back(message, field);
    return false;
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::string_view url_;
  DecodeError error_;
};

}  // namespace

Result<Request, DecodeError> decode_request(std::span<const std::uint8_t> body) {
  return RequestDecoder(body).run();
}

}  // namespace kiln
