// Writing messages in the wire format (see wire.hpp), for the request and the
// response encoders.
//
// A schema lists each message's fields once, in field-number order, into a
// FieldWriter: a class with a static `template <class W> write(W&, const M&)`
// for every message M it knows. The same listing drives both passes of an
// encode, one into a ByteCounter and one into a ByteWriter, so the length
// counted up front is the length written. Proto3 leaves out scalars holding
// their default; message fields are written whenever present, even empty.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "pictor_kiln/protocol/wire.hpp"

namespace kiln::wire {

class ByteCounter {
 public:
  void varint(std::uint64_t value) { count_ += varint_size(value); }
  void fixed32(std::uint32_t) { count_ += 4; }
  void raw(std::string_view bytes) { count_ += bytes.size(); }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// Writes into room the caller has made, as counted by a ByteCounter.
class ByteWriter {
 public:
  explicit ByteWriter(std::uint8_t* p) : p_(p) {}
  void varint(std::uint64_t value) { p_ = write_varint(p_, value); }
  void fixed32(std::uint32_t value) { p_ = store_fixed32(p_, value); }
  void raw(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  std::uint8_t* position() const { return p_; }

 private:
  std::uint8_t* p_;
};

template <class Schema, class M>
std::uint64_t size_of(const M& message);

template <class Schema, class Sink>
class FieldWriter {
 public:
  explicit FieldWriter(Sink& sink) : sink_(sink) {}

  void bytes(std::uint32_t field, std::string_view value) {
    if (value.empty()) return;
    key(field, WireType::LengthDelimited);
    sink_.varint(value.size());
    sink_.raw(value);
  }
  void uint32(std::uint32_t field, std::uint32_t value) {
    if (value == 0) return;
    key(field, WireType::Varint);
    sink_.varint(value);
  }
  // Sign-extended, so a negative value takes ten bytes.
  void int32(std::uint32_t field, std::int32_t value) {
    if (value == 0) return;
    key(field, WireType::Varint);
    sink_.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  }
  // Left out when it compares equal to zero: both zeros; a NaN is written.
  void float32(std::uint32_t field, float value) {
    if (value == 0.0f) return;
    fixed32(field, float_bits(value));
  }
  // Left out only when all its bits are zero: -0.0 is written, as
  // libprotobuf writes it.
  void float32_unless_positive_zero(std::uint32_t field, float value) {
    if (float_bits(value) == 0) return;
    fixed32(field, float_bits(value));
  }
  void boolean(std::uint32_t field, bool value) {
    if (!value) return;
    key(field, WireType::Varint);
    sink_.varint(1);
  }
  template <class M>
  void message(std::uint32_t field, const std::optional<M>& value) {
    if (value) message(field, *value);
  }
  // Key, length, fields. The length is counted again for every level above;
  // the schemas are a few levels deep, so that is cheap.
  template <class M>
  void message(std::uint32_t field, const M& value) {
    key(field, WireType::LengthDelimited);
    sink_.varint(size_of<Schema>(value));
    Schema::write(*this, value);
  }

 private:
  void key(std::uint32_t field, WireType type) { sink_.varint(make_key(field, type)); }
  void fixed32(std::uint32_t field, std::uint32_t bits) {
    key(field, WireType::ThirtyTwoBit);
    sink_.fixed32(bits);
  }

  Sink& sink_;
};

// The encoded size of `message`'s fields.
template <class Schema, class M>
std::uint64_t size_of(const M& message) {
  ByteCounter counter;
  FieldWriter<Schema, ByteCounter> w(counter);
  Schema::write(w, message);
  return counter.count();
}

// Writes `message`'s fields at `out`, which has room for size_of(message)
// bytes; returns the end of what it wrote.
template <class Schema, class M>
std::uint8_t* write_message(std::uint8_t* out, const M& message) {
  ByteWriter writer(out);
  FieldWriter<Schema, ByteWriter> w(writer);
  Schema::write(w, message);
  return writer.position();
}

}  // namespace kiln::wire
