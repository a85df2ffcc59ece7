// A scalar field's value in the protobuf JSON mapping, as libprotobuf reads
// and prints it, whatever form holds it: JSON text, or a Python object. The
// JSON reader and the Python binding hand over what they hold as a
// ScalarInput; both print floats with the same digits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pictor_kiln/protocol/message_fields.hpp"

namespace kiln::fields {

struct ScalarInput {
  enum class Form {
    Boolean,  // true, false
    Number,   // a number, as a double
    Text,     // a string: for a number field, the number's text
    Bytes,    // raw bytes, for a bytes field (the JSON form has base64 text instead)
  };
  Form form = Form::Text;
  bool boolean = false;
  double number = 0;
  std::string_view text;
};

enum class ScalarOutcome { Read, InvalidValue, NotUtf8 };

// Reads `in` into a member of the field's kind: the same rules for each
// form as libprotobuf's JSON reader. A number must be a whole one in range
// for an integer, and in range for a float (past the largest float it is
// refused, not infinity); text may be a number's ("12", "1.5", "0x1p3",
// "-1e5", "NaN", "Infinity", "-Infinity"), and must be UTF-8 for a string.
// On failure the member is left as it was.
ScalarOutcome read_scalar(const ScalarInput& in, float& out);
ScalarOutcome read_scalar(const ScalarInput& in, std::int32_t& out);
ScalarOutcome read_scalar(const ScalarInput& in, std::uint32_t& out);
ScalarOutcome read_scalar(const ScalarInput& in, bool& out);
// A String or Bytes member, as `kind` says: base64 text (standard or
// URL-safe, padded or not) or raw bytes for Bytes.
ScalarOutcome read_scalar(const ScalarInput& in, FieldKind kind, std::string& out);

// Where a field being read stands, for messages: a chain of steps on the
// reader's stack, the innermost last. nullptr is the message read.
struct FieldPath {
  const FieldPath* parent = nullptr;
  std::string_view name;
  long index = -1;  // an element of a repeated field, from 0
};
// "transformation.effects[0]"; "" for the message read.
std::string path_text(const FieldPath* path);

// The number a float's text stands for, libprotobuf's way: an optional sign,
// then decimal digits with an optional point and exponent ("1.", ".5",
// "1e-5") or "0x" and hexadecimal ones with a binary exponent ("0x1.8p3").
// No spaces, no "inf" or "nan". Past the double range it is infinity, below
// it zero.
bool parse_real_text(std::string_view text, double& out);

// The name a message about a field of this kind uses: "int32", "float".
std::string_view kind_name(FieldKind kind);

// A float as libprotobuf's JSON printer writes it on Linux: in printf's %g
// form ("0.1", "1e+16", "-0") with 6 significant digits when they read back
// as the same normal float, else 9; "NaN", "Infinity" and "-Infinity" for the
// values JSON has no number for, unquoted (the printer quotes them). The same
// on every system: libprotobuf's output on Windows followed that C runtime's
// printf (three exponent digits, "1e+016", and ties rounded away from zero),
// which wrote the same values in other digits.
constexpr std::size_t kMaxJsonFloatText = 24;
// Writes at `out` (room for kMaxJsonFloatText) and returns the end.
char* json_float_text(char* out, float value);
// Whether the text json_float_text wrote is a word (NaN or an infinity).
inline bool is_float_word(float value) {
  return !std::isfinite(value);
}

// Standard base64 with padding, as the JSON printer writes bytes.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace kiln::fields
