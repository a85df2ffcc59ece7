// Differential fuzz entry: our request decoder against the Request class that
// libprotobuf generates from the published schema, on the same bytes.
//
// Where both accept a body they must agree on every field: the url byte for
// byte, whether a transformation is present, the number of effects, each
// float by bit pattern and flip_mode. Where the rules of the two plainly
// coincide, a rejection by one must be a rejection by the other:
//   - a field cut off by the end of the body, or running past the end of
//     the message that holds it;
//   - a url that is not valid UTF-8;
//   - field number 0, wire types 6 and 7, and an end-group key with no
//     group open or one that closes a different group.
// Two derived bodies check this for every input: an accepted body without
// its last byte (which always cuts its last field short), and a body whose
// only field is a url made of the input's first bytes.
//
// Where the two legitimately differ, the input is not judged:
//   - A known field with the wrong wire type (a url sent as a varint, say) is
//     an error here; libprotobuf keeps it as an unknown field.
//   - A varint whose 10th byte is above 1 does not fit 64 bits and is an
//     error here; libprotobuf drops the excess bits.
//   - A key (as long as its value fits 32 bits) and a length prefix may take
//     up to 10 bytes here, with redundant high zero groups; libprotobuf reads
//     at most 5 bytes for either.
//   - Nesting: both stop at a depth near 100, but count groups and messages
//     differently, so inputs nested that deep are not judged.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pictor_kiln.pb.h"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pictor_kiln/protocol/wire.hpp"

namespace {

namespace pb = pictor_kiln::proto;
using Bytes = std::span<const std::uint8_t>;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool same_float(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool same(const kiln::Request& ours, const pb::Request& theirs) {
  if (ours.url != theirs.url()) return false;
  if (ours.transformation.has_value() != theirs.has_transformation()) return false;
  if (!ours.transformation) return true;
  const kiln::Transformation& t = *ours.transformation;
  const pb::Transformation& r = theirs.transformation();
  return t.effects == static_cast<std::uint64_t>(r.effects_size()) &&
         same_float(t.position, r.position()) && same_float(t.rotation, r.rotation()) &&
         same_float(t.insets_top, r.insets_top()) && same_float(t.insets_left, r.insets_left()) &&
         same_float(t.insets_right, r.insets_right()) &&
         same_float(t.insets_bottom, r.insets_bottom()) && t.flip_mode == r.flip_mode();
}

// Failures of ours that libprotobuf must share.
bool shared_rejection(std::string_view description) {
  return description == "buffer underflow" || description == "delimited length exceeded" ||
         description == "invalid string value: data is not UTF-8 encoded" ||
         description == "invalid tag value: 0" || description == "unexpected end group tag" ||
         description.starts_with("invalid wire type value: ");
}

// What a body our decoder accepted looks like where the two decoders part.
struct Shape {
  std::size_t longest_key = 0;     // in bytes
  std::size_t longest_length = 0;  // of a length prefix, in bytes
  int depth = 0;                   // of nested messages and groups
};
// libprotobuf reads keys and length prefixes of at most 5 bytes.
constexpr std::size_t kLongestOfLibprotobuf = 5;
constexpr int kDeepNesting = 90;

enum class Holder { Request, Transformation, Other };

// Walks the fields of one message (or of a group, up to its end-group key) as
// both decoders nest them. Only called on bodies our decoder accepted, so it
// meets no malformed data.
void walk(const std::uint8_t*& p, const std::uint8_t* end, Holder holder, int depth, Shape& shape) {
  shape.depth = std::max(shape.depth, depth);
  while (p < end) {
    const std::uint8_t* key_start = p;
    std::uint64_t key = 0, value = 0;
    if (!kiln::wire::read_varint(p, end, key)) return;
    shape.longest_key = std::max(shape.longest_key, static_cast<std::size_t>(p - key_start));
    const auto field = key >> 3;
    switch (key & 7) {
      case 0:
        if (!kiln::wire::read_varint(p, end, value)) return;
        break;
      case 1:
        p += 8;
        break;
      case 2: {
        const std::uint8_t* length_start = p;
        if (!kiln::wire::read_varint(p, end, value)) return;
        shape.longest_length =
            std::max(shape.longest_length, static_cast<std::size_t>(p - length_start));
        const std::uint8_t* nested = p;
        p += value;
        if (holder == Holder::Request && field == 2) {
          walk(nested, p, Holder::Transformation, depth + 1, shape);
        } else if (holder == Holder::Transformation && field == 1) {
          walk(nested, p, Holder::Other, depth + 1, shape);
        }
        break;
      }
      case 3:
        walk(p, end, Holder::Other, depth + 1, shape);
        break;
      case 4:
        return;
      case 5:
        p += 4;
        break;
    }
  }
}

Shape shape_of(Bytes body) {
  Shape shape;
  const std::uint8_t* p = body.data();
  walk(p, body.data() + body.size(), Holder::Request, 0, shape);
  return shape;
}

enum class Verdict { Accepted, Rejected, NotJudged };

// Decodes with both and checks what can be checked; says how it went.
Verdict compare(Bytes body) {
  const auto ours = kiln::decode_request(body.data(), body.size());
  pb::Request theirs;
  const bool theirs_ok = theirs.ParseFromArray(body.data(), static_cast<int>(body.size()));
  if (ours.ok() && theirs_ok) {
    check(same(*ours, theirs));
    return Verdict::Accepted;
  }
  if (!ours.ok() && !theirs_ok) return Verdict::Rejected;
  if (!ours.ok()) {
    check(!shared_rejection(ours.error().description));
    return Verdict::NotJudged;
  }
  // Ours accepted what libprotobuf refused: only the known differences.
  const Shape shape = shape_of(body);
  check(shape.longest_key > kLongestOfLibprotobuf || shape.longest_length > kLongestOfLibprotobuf ||
        shape.depth >= kDeepNesting);
  return Verdict::NotJudged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libprotobuf logs the invalid UTF-8 it rejects.
  static const google::protobuf::LogSilencer quiet;
  const Bytes body(data, size);
  const Verdict verdict = compare(body);

  // A body both accept, cut short by one byte.
  if (verdict == Verdict::Accepted && size > 0) {
    check(compare(body.first(size - 1)) == Verdict::Rejected);
  }

  // A url made of the input's first bytes: accepted by both exactly when it
  // is valid UTF-8, and then read the same.
  const std::size_t url_size = std::min<std::size_t>(size, 24);
  std::string url_only = "\x0A";
  url_only += static_cast<char>(url_size);
  url_only.append(reinterpret_cast<const char*>(data), url_size);
  check(compare(as_bytes(url_only)) != Verdict::NotJudged);
  return 0;
}
