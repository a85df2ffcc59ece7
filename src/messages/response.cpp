#include "messages/response.hpp"

#include <bit>
#include <cassert>
#include <cstring>
#include <string_view>

#include "messages/wire.hpp"

namespace kiln {

namespace {

using wire::WireType;

// Each message lists its fields once, in field-number order, into a sink. The
// same listing drives both passes of an encode: a sink that counts bytes and a
// sink that writes them, so the length computed up front is the length
// written. The proto3 rule of leaving out default scalars lives here too.
template <class Sink>
class FieldWriter {
 public:
  explicit FieldWriter(Sink& sink) : sink_(sink) {}

  void bytes(std::uint32_t field, const std::string& value) {
    if (value.empty()) return;
    sink_.key(wire::make_key(field, WireType::LengthDelimited));
    sink_.varint(value.size());
    sink_.raw(value);
  }
  void uint32(std::uint32_t field, std::uint32_t value) {
    if (value == 0) return;
    sink_.key(wire::make_key(field, WireType::Varint));
    sink_.varint(value);
  }
  // Sign-extended, so a negative value takes ten bytes.
  void int32(std::uint32_t field, std::int32_t value) {
    if (value == 0) return;
    sink_.key(wire::make_key(field, WireType::Varint));
    sink_.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
  // Both zeros are left out; a NaN compares unequal to 0 and is written.
  void float32(std::uint32_t field, float value) {
    if (value == 0.0f) return;
    sink_.key(wire::make_key(field, WireType::ThirtyTwoBit));
    sink_.fixed32(std::bit_cast<std::uint32_t>(value));
  }
  void boolean(std::uint32_t field, bool value) {
    if (!value) return;
    sink_.key(wire::make_key(field, WireType::Varint));
    sink_.varint(1);
  }
  template <class M>
  void message(std::uint32_t field, const std::optional<M>& value) {
    if (value) message(field, *value);
  }
  template <class M>
  void message(std::uint32_t field, const M& value);

 private:
  Sink& sink_;
};

class ByteCounter {
 public:
  void key(std::uint64_t key) { count_ += wire::varint_size(key); }
  void varint(std::uint64_t value) { count_ += wire::varint_size(value); }
  void fixed32(std::uint32_t) { count_ += 4; }
  void raw(std::string_view bytes) { count_ += bytes.size(); }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::uint8_t* p) : p_(p) {}
  void key(std::uint64_t key) { p_ = wire::write_varint(p_, key); }
  void varint(std::uint64_t value) { p_ = wire::write_varint(p_, value); }
  void fixed32(std::uint32_t value) { p_ = wire::store_fixed32(p_, value); }
  void raw(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  std::uint8_t* position() const { return p_; }

 private:
  std::uint8_t* p_;
};

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const ItemProperties& m) {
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

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const ItemNote& m) {
  w.bytes(1, m.payload);
}

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const ItemData& m) {
  w.message(1, m.properties);
  w.message(2, m.note);
}

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const ItemNumber& m) {
  w.int32(1, m.value);
}

template <class Sink>
void write_fields(FieldWriter<Sink>&, const ItemMark&) {}

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const ReportItem& m) {
  w.bytes(1, m.payload);
  if (const auto* data = std::get_if<ItemData>(&m.state)) w.message(2, *data);
  if (const auto* number = std::get_if<ItemNumber>(&m.state)) w.message(3, *number);
  if (const auto* mark = std::get_if<ItemMark>(&m.state)) w.message(4, *mark);
}

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const Report& m) {
  w.message(1, m.item);
  w.bytes(2, m.payload);
}

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const Notice& m) {
  w.bytes(1, m.payload);
}

template <class Sink>
void write_fields(FieldWriter<Sink>& w, const Response& m) {
  if (const auto* report = std::get_if<Report>(&m.content)) w.message(1, *report);
  if (const auto* notice = std::get_if<Notice>(&m.content)) w.message(2, *notice);
}

template <class M>
std::uint64_t size_of(const M& message) {
  ByteCounter counter;
  FieldWriter<ByteCounter> w(counter);
  write_fields(w, message);
  return counter.count();
}

// A nested message: key, its length, its fields. Its length is counted again
// for every level above it; the schema is four levels deep, so that is cheap.
template <class Sink>
template <class M>
void FieldWriter<Sink>::message(std::uint32_t field, const M& value) {
  sink_.key(wire::make_key(field, WireType::LengthDelimited));
  sink_.varint(size_of(value));
  write_fields(*this, value);
}

}  // namespace

Result<void, EncodeError> encode_response(const Response& response,
                                          std::vector<std::uint8_t>& out) {
  const std::uint64_t remaining = kByteBufferCapacity - out.size();
  const std::uint64_t required = size_of(response);
  if (required > remaining) return Err(EncodeError{required, remaining});
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(required));
  ByteWriter writer(out.data() + start);
  FieldWriter<ByteWriter> w(writer);
  write_fields(w, response);
  assert(writer.position() == out.data() + out.size());
  return Ok{};
}

Response fixed_reply() {
  Report report;
  report.item.emplace();
  return Response{std::move(report)};
}

}  // namespace kiln
