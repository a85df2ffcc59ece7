#include "pictor_kiln/protocol/response_codec.hpp"

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "pictor_kiln/protocol/field_writer.hpp"
#include "pictor_kiln/protocol/wire.hpp"

namespace kiln {

namespace {

using namespace pictor_kiln;
using wire::Fault;
using wire::Key;
using wire::WireType;

// ---- Encoding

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

// Nesting a decode may enter, skipped groups included: libprotobuf's default.
// The schema itself nests five deep.
constexpr int kDepthBudget = 100;

template <class T, class Variant>
T& oneof_member(Variant& oneof) {
  if (T* member = std::get_if<T>(&oneof)) return *member;
  return oneof.template emplace<T>();
}

template <class T>
T& present(std::optional<T>& field) {
  return field ? *field : field.emplace();
}

// One decode of one body. Each step returns false once the decode has failed,
// with the reason in `error_`. The reader's limit is the end of the message
// being read: nothing inside a nested message may run past it.
class ResponseDecoder {
 public:
  explicit ResponseDecoder(std::string_view body)
      : reader_(reinterpret_cast<const std::uint8_t*>(body.data()),
                reinterpret_cast<const std::uint8_t*>(body.data()) + body.size()) {}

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
      case 12: {
        std::uint64_t raw = 0;
        if (!varint_of(key, "ItemProperties.field_12", raw)) return false;
        p.field_12 = raw != 0;
        return true;
      }
      default:
        return skip(key, budget);
    }
  }

  // Reads fields up to the limit, handing each to `on_field(key, budget)`.
  template <class OnField>
  bool fields(int budget, OnField on_field) {
    while (!reader_.at_limit()) {
      Key key;
      if (!reader_.read_key(key)) return reader_failed();
      if (key.type == WireType::EndGroup) return fail("an end-group tag outside a group");
      if (!on_field(key, budget)) return false;
    }
    return true;
  }

  // A nested message, merged into `target` field by field.
  template <class T>
  bool message(Key key, std::string_view name, int budget, T& target,
               bool (ResponseDecoder::*field)(Key, int, T&)) {
    if (!expect(key, WireType::LengthDelimited, name)) return false;
    if (budget == 0) return fail("messages nested too deeply");
    const std::uint8_t* nested_end;
    if (!reader_.read_nested_end(nested_end)) return cut_off_or_failed(name);
    const std::uint8_t* const outer_limit = reader_.limit();
    reader_.set_limit(nested_end);
    const bool ok = fields(budget - 1, [&](Key inner, int inner_budget) {
      return (this->*field)(inner, inner_budget, target);
    });
    reader_.set_limit(outer_limit);
    return ok;
  }

  bool bytes(Key key, std::string_view name, std::string& value) {
    if (!expect(key, WireType::LengthDelimited, name)) return false;
    std::string_view read;
    if (!reader_.read_length_delimited(read)) return cut_off_or_failed(name);
    value.assign(read);
    return true;
  }

  bool varint_of(Key key, std::string_view name, std::uint64_t& raw) {
    if (!expect(key, WireType::Varint, name)) return false;
    if (!reader_.read_varint(raw)) return reader_failed();
    return true;
  }

  // 32-bit integers keep the low 32 bits of the varint, as libprotobuf does.
  bool uint32(Key key, std::string_view name, std::uint32_t& value) {
    std::uint64_t raw = 0;
    if (!varint_of(key, name, raw)) return false;
    value = static_cast<std::uint32_t>(raw);
    return true;
  }

  bool int32(Key key, std::string_view name, std::int32_t& value) {
    std::uint32_t low;
    if (!uint32(key, name, low)) return false;
    value = static_cast<std::int32_t>(low);
    return true;
  }

  bool float32(Key key, std::string_view name, float& value) {
    if (!expect(key, WireType::ThirtyTwoBit, name)) return false;
    std::uint32_t bits;
    if (!reader_.read_fixed32(bits)) return cut_off_or_failed(name);
    value = wire::float_of_bits(bits);
    return true;
  }

  // Steps over a field this side does not know, as far as it is well formed.
  bool skip(Key key, int budget) {
    return reader_.skip(key, budget, wire::DepthRule::GroupsOnly) || reader_failed();
  }

  bool expect(Key key, WireType wanted, std::string_view name) {
    if (key.type == wanted) return true;
    return fail(std::string(name) + " has wire type " + std::string(wire::name(key.type)) +
                ", not " + std::string(wire::name(wanted)));
  }

  // A known field's value that runs past the end of its message is named.
  bool cut_off_or_failed(std::string_view name) {
    if (reader_.fault() == Fault::PastLimit) {
      return fail(std::string(name) + " runs past the end of its message");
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
  const std::uint64_t remaining = kByteBufferCapacity - out.size();
  const std::uint64_t required = wire::size_of<ResponseSchema>(response);
  if (required > remaining) return Err(EncodeError{required, remaining});
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(required));
  [[maybe_unused]] const std::uint8_t* end =
      wire::write_message<ResponseSchema>(out.data() + start, response);
  assert(end == out.data() + out.size());
  return Ok{};
}

Response fixed_reply() {
  Report report;
  report.item.emplace();
  return Response{std::move(report)};
}

Result<Response, std::string> decode_response(std::string_view body) {
  return ResponseDecoder(body).run();
}

}  // namespace kiln
