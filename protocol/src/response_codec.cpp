/*
 * Turns a Response into protobuf wire bytes and back. Encoding first measures the message with
 * ResponseSchema and checks the size against the byte buffer's capacity. It then writes into
 * exactly that many bytes appended to the output. Decoding runs one ResponseDecoder over the body:
 * each key goes to the field the field table lists under that number for the current message type,
 * and numbers the table lacks are skipped. Nested messages narrow the reader's limit and spend one
 * unit of the nesting budget, and failures come back as text naming the message and field.
 */
#include "pictor_kiln/protocol/response_codec.hpp"

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "pictor_kiln/protocol/field_writer.hpp"
#include "pictor_kiln/protocol/message_fields.hpp"
#include "pictor_kiln/protocol/wire.hpp"

namespace kiln {

namespace {

using namespace pictor_kiln;
using wire::Fault;
using wire::Key;
using wire::WireType;

// ---- Encoding

// Written out rather than read off the field table as the request's encoder
// is: the worker encodes a reply per request, and this listing encodes its
// fixed reply in about 4% fewer instructions. Floats equal to zero are left
// out, -0.0 included.
struct ResponseSchema {
  template <class W>
  static void write(W& w, const ItemProperties& m) {
    w.bytes(1, m.field_1);
    w.uint32(2, m.field_2);
    w.uint32(3, m.field_3);
    w.float32(4, m.field_4);
    w.float32(5, m.field_5);
    w.uint32(6, m.field_6);
    w.bytes(7, m.field_7);
    w.bytes(8, m.field_8);
    w.bytes(9, m.field_9);
    w.float32(10, m.field_10);
    w.int32(11, m.field_11);
    w.boolean(12, m.field_12);
  }
  template <class W>
  static void write(W& w, const ItemNote& m) {
    w.bytes(1, m.payload);
  }
  template <class W>
  static void write(W& w, const ItemData& m) {
    w.message(1, m.properties);
    w.message(2, m.note);
  }
  template <class W>
  static void write(W& w, const ItemNumber& m) {
    w.int32(1, m.value);
  }
  template <class W>
  static void write(W&, const ItemMark&) {}
  template <class W>
  static void write(W& w, const ReportItem& m) {
    w.bytes(1, m.payload);
    // A variant holds one alternative, so at most one of fields 2 to 4 is written after the
    // payload.
    if (const auto* data = std::get_if<ItemData>(&m.state)) w.message(2, *data);
    if (const auto* number = std::get_if<ItemNumber>(&m.state)) w.message(3, *number);
    if (const auto* mark = std::get_if<ItemMark>(&m.state)) w.message(4, *mark);
  }
  template <class W>
  static void write(W& w, const Report& m) {
    w.message(1, m.item);
    w.bytes(2, m.payload);
  }
  template <class W>
  static void write(W& w, const Notice& m) {
    w.bytes(1, m.payload);
  }
  template <class W>
  static void write(W& w, const Response& m) {
    if (const auto* report = std::get_if<Report>(&m.content)) w.message(1, *report);
    if (const auto* notice = std::get_if<Notice>(&m.content)) w.message(2, *notice);
  }
};

// ---- Decoding

// A field as error texts name it: "Message.field".
struct FieldName {
  std::string_view message;
  std::string_view field;

  // For message "Report" and field "payload" this gives "Report.payload".
  std::string text() const {
    std::string text(message);
    text += '.';
    text += field;
    return text;
  }
};

// One decode of one body, field by field as the field table describes each
// message. Each step returns false once the decode has failed, with the
// reason in `error_`. The reader's limit is the end of the message being
// read: nothing inside a nested message may run past it.
class ResponseDecoder {
 public:
  // At first the limit is the end of the whole body; nested() narrows it and puts it back.
  explicit ResponseDecoder(std::string_view body)
      : reader_(reinterpret_cast<const std::uint8_t*>(body.data()),
                reinterpret_cast<const std::uint8_t*>(body.data()) + body.size()) {}

  Result<void, std::string> run(Response& response) {
    // error_ is only meaningful once a step has returned false, so it is moved out only on that
    // path.
    if (!read_fields(wire::kNestingBudget, response)) return Err{std::move(error_)};
    return Ok{};
  }

 private:
  // Reads fields of M up to the limit, merging each into `message`.
  template <class M>
  bool read_fields(int budget, M& message) {
    // A value that would cross the limit is not read: it shows up as a reader fault, which
    // cut_off_or_failed or reader_failed then words.
    while (!reader_.at_limit()) {
      Key key;
      if (!reader_.read_key(key)) return reader_failed();
      // read_fields is never inside a group, so an end-group key here has nothing to close.
      if (key.type == WireType::EndGroup) return fail("an end-group tag outside a group");
      if (!read_field(key, budget, message)) return false;
    }
    return true;
  }

  // The field the table has under the key's number, or one to skip.
  template <class M>
  bool read_field(Key key, int budget, M& message) {
    bool known = false;
    bool ok = true;
    // Visits every field the table has for M; only the first field whose number matches is read,
    // and `known` makes later matches do nothing.
    fields::for_each_field_at<M>([&](auto at) {
      using At = decltype(at);
      if (known || key.field != static_cast<std::uint32_t>(At::field.number)) return;
      known = true;
      ok = read_value<At>(key, budget, message);
    });
    // A number the table lacks is stepped over, so extra fields do not fail the decode.
    return known ? ok : skip(key, budget);
  }

  template <class At, class M>
  bool read_value(Key key, int budget, M& message) {
    constexpr const auto& field = At::field;
    using Descriptor = std::decay_t<decltype(field)>;
    auto& held = message.*field.member;
    using Member = std::decay_t<decltype(held)>;
    const FieldName name{fields::MessageFields<M>::name, field.name};
    if constexpr (fields::IsOneof<Descriptor>::value) {
      // For a oneof, the field number decides the alternative, and the nested bytes merge into
      // whatever set_field_alternative returns.
      return nested(key, name, budget, fields::set_field_alternative(field, held));
    } else if constexpr (fields::IsOptional<Member>::value) {
      // A repeated occurrence of a message field merges into the value already there rather than
      // replacing it.
      return nested(key, name, budget, held ? *held : held.emplace());
    } else if constexpr (std::is_same_v<Member, std::string>) {
      return bytes(key, name, held);
    } else if constexpr (std::is_same_v<Member, float>) {
      return float32(key, name, held);
    } else if constexpr (std::is_same_v<Member, bool>) {
      std::uint64_t raw = 0;
      if (!varint_of(key, name, raw)) return false;
      // Any nonzero varint counts as true, so 2 also decodes as true.
      held = raw != 0;
      return true;
    } else if constexpr (std::is_same_v<Member, std::int32_t>) {
      return int32(key, name, held);
    } else {
      // Any other member type stops compilation here, so a new kind of field in the table needs
      // its own branch.
      static_assert(std::is_same_v<Member, std::uint32_t>, "no response field holds this kind");
      return uint32(key, name, held);
    }
  }

  // A nested message, merged into `target` field by field.
  template <class T>
  bool nested(Key key, const FieldName& name, int budget, T& target) {
    if (!expect(key, WireType::LengthDelimited, name)) return false;
    // Checked before the length is read, so nothing of a message nested too deeply is consumed.
    if (budget == 0) return fail("messages nested too deeply");
    const std::uint8_t* nested_end;
    if (!reader_.read_nested_end(nested_end)) return cut_off_or_failed(name);
    // Saved so that, once the nested fields end, reading goes on against the enclosing message's
    // end.
    const std::uint8_t* const outer_limit = reader_.limit();
    reader_.set_limit(nested_end);
    const bool ok = read_fields(budget - 1, target);
    reader_.set_limit(outer_limit);
    return ok;
  }

  bool bytes(Key key, const FieldName& name, std::string& value) {
    if (!expect(key, WireType::LengthDelimited, name)) return false;
    std::string_view read;
    if (!reader_.read_length_delimited(read)) return cut_off_or_failed(name);
    // A repeated string field overwrites the earlier value, so the last occurrence wins.
    value.assign(read);
    return true;
  }

  bool varint_of(Key key, const FieldName& name, std::uint64_t& raw) {
    if (!expect(key, WireType::Varint, name)) return false;
    if (!reader_.read_varint(raw)) return reader_failed();
    return true;
  }

  // 32-bit integers keep the low 32 bits of the varint, as libprotobuf does.
  bool uint32(Key key, const FieldName& name, std::uint32_t& value) {
    std::uint64_t raw = 0;
    if (!varint_of(key, name, raw)) return false;
    // For example, a varint of 2^32 + 5 keeps 5.
    value = static_cast<std::uint32_t>(raw);
    return true;
  }

  bool int32(Key key, const FieldName& name, std::int32_t& value) {
    std::uint32_t low;
    if (!uint32(key, name, low)) return false;
    // A negative int32 arrives as a sign-extended varint; its low bits 0xFFFFFFFF become -1.
    value = static_cast<std::int32_t>(low);
    return true;
  }

  bool float32(Key key, const FieldName& name, float& value) {
    if (!expect(key, WireType::ThirtyTwoBit, name)) return false;
    std::uint32_t bits;
    if (!reader_.read_fixed32(bits)) return cut_off_or_failed(name);
    value = wire::float_of_bits(bits);
    return true;
  }

  // Steps over a field this side does not know, as far as it is well formed.
  bool skip(Key key, int budget) {
    // When the skip fails, the || turns that into the error worded from the reader's fault.
    return reader_.skip(key, budget, wire::DepthRule::GroupsOnly) || reader_failed();
  }

  bool expect(Key key, WireType wanted, const FieldName& name) {
    if (key.type == wanted) return true;
    // Yields text of the form "<Message>.<field> has wire type X, not Y", using wire::name for
    // both types.
    return fail(name.text() + " has wire type " + std::string(wire::name(key.type)) + ", not " +
                std::string(wire::name(wanted)));
  }

  // A known field's value that runs past the end of its message is named.
  bool cut_off_or_failed(const FieldName& name) {
    // Any other fault gets the general wording.
    if (reader_.fault() == Fault::PastLimit) {
      return fail(name.text() + " runs past the end of its message");
    }
    return reader_failed();
  }

  // Words the reader's fault.
  bool reader_failed() {
    switch (reader_.fault()) {
      case Fault::BadVarint:
        return fail("a varint cut off by the end of its message, or longer than 10 bytes");
      case Fault::BadKey:
        return fail("a field key that is not one: " + std::to_string(reader_.raw_key()));
      case Fault::PastLimit:
        return fail("an unknown field runs past the end of its message");
      case Fault::EndGroupOutsideGroup:
        return fail("an end-group tag outside a group");
      case Fault::GroupEndMismatch:
        return fail("a group of field " + std::to_string(reader_.group_field()) +
                    " ends with the tag of field " + std::to_string(reader_.group_end_field()));
      case Fault::GroupPastLimit:
        return fail("a group runs past the end of its message");
      case Fault::TooDeep:
        return fail("groups nested too deeply");
      case Fault::None:
        break;
    }
    // Reached only with Fault::None, that is, a read that failed without recording a fault; builds
    // without asserts still return false.
    assert(false);
    return false;
  }

  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  wire::WireReader reader_;
  std::string error_;
};

}  // namespace

Result<void, EncodeError> encode_response(const Response& response,
                                          std::vector<std::uint8_t>& out) {
  // Expects out.size() to be at most kByteBufferCapacity; remaining is the room this reply may
  // still take.
  const std::uint64_t remaining = kByteBufferCapacity - out.size();
  const std::uint64_t required = wire::size_of<ResponseSchema>(response);
  // Nothing is appended on failure, and the error carries both sizes.
  if (required > remaining) return Err(EncodeError{required, remaining});
  const std::size_t start = out.size();
  // The sizing pass and the writing pass must agree byte for byte; the assert checks that the
  // writer stops exactly at the new end.
  out.resize(start + static_cast<std::size_t>(required));
  [[maybe_unused]] const std::uint8_t* end =
      wire::write_message<ResponseSchema>(out.data() + start, response);
  assert(end == out.data() + out.size());
  return Ok{};
}

// A Report whose item is present but default, with an empty payload: the fixed reply that
// ResponseSchema's written-out listing is tuned for.
Response fixed_reply() {
  Report report;
  report.item.emplace();
  return Response{std::move(report)};
}

Result<Response, std::string> decode_response(std::string_view body) {
  Response response;
  // Starts from a default Response and discards it when decoding fails.
  if (auto decoded = ResponseDecoder(body).run(response); !decoded) {
    return Err{std::move(decoded).error()};
  }
  return response;
}

// Merges into the caller's response: fields absent from the body keep their values, and a failed
// decode may leave it partly filled.
Result<void, std::string> decode_response_into(std::string_view body, Response& response) {
  return ResponseDecoder(body).run(response);
}

}  // namespace kiln
