// Reads a Request from JSON in one pass over the text, led by the field
// tables: each value is read straight into the member its field names, and
// a value of no field is refused before it is read. Nesting is therefore
// as deep as the schema's and no deeper.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "pictor_kiln/protocol/field_values.hpp"
#include "pictor_kiln/protocol/json_form.hpp"
#include "pictor_kiln/protocol/message_fields.hpp"
#include "pictor_kiln/protocol/utf8.hpp"

namespace kiln {
namespace {

using fields::FieldPath;
using fields::ScalarInput;
using fields::ScalarOutcome;

// How much of a bad value a message quotes.
constexpr std::size_t kQuotedValue = 40;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool read_request(pictor_kiln::Request& request) {
    skip_space();
    if (at_ == text_.size()) return fail_syntax("expected a value");
    if (peek() != '{') return fail_expected_object(nullptr);
    if (!read_message(request, nullptr)) return false;
    skip_space();
    if (at_ != text_.size()) return fail_syntax("text after the request");
    return true;
  }

  std::string take_error() { return std::move(error_); }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++at_;
    }
  }

  bool fail_syntax(std::string_view what) {
    error_ = "not JSON at byte " + std::to_string(at_ + 1) + ": " + std::string(what);
    return false;
  }

  bool fail_field(const FieldPath* path, std::string_view what) {
    const std::string where = fields::path_text(path);
    error_ = "request field " + (where.empty() ? std::string("(request)") : where) + ": ";
    error_.append(what);
    return false;
  }

  // The value at the cursor as a message quotes it: its text, cut short.
  std::string value_text() {
    const std::size_t start = at_;
    if (!skip_value()) return std::string(text_.substr(start, kQuotedValue));
    std::string value(text_.substr(start, at_ - start));
    if (value.size() > kQuotedValue) value = value.substr(0, kQuotedValue) + "...";
    return value;
  }

  // Skips a scalar, or an object or a list without looking inside.
  bool skip_value() {
    const char c = peek();
    if (c == '"') {
      std::string ignored;
      return read_string(ignored);
    }
    if (c == '{' || c == '[') {
      // Counted, not recursed into: any depth is fine here.
      std::size_t depth = 0;
      while (at_ < text_.size()) {
        const char d = text_[at_];
        if (d == '"') {
          std::string ignored;
          if (!read_string(ignored)) return false;
          continue;
        }
        ++at_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return true;
      }
      return false;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view ignored;
      return read_number_text(ignored);
    }
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool fail_invalid(const FieldPath* path, fields::FieldKind kind) {
    const std::string value = value_text();
    return fail_field(path,
                      "invalid value " + value + " for a " + std::string(fields::kind_name(kind)));
  }

  bool fail_expected_object(const FieldPath* path) {
    return fail_field(path, "expected an object, got " + value_text());
  }

  bool read_literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return fail_syntax("expected a value");
    at_ += word.size();
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& unit) {
    if (text_.size() - at_ < 4) return fail_syntax("a \\u escape needs four hexadecimal digits");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[at_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return fail_syntax("a \\u escape needs four hexadecimal digits");
      unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool read_escape(std::string& out) {
    const char c = peek();
    ++at_;
    // The one-letter escapes, each above the byte it stands for.
    constexpr std::string_view kLetters = "\"\\/bfnrt";
    constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t";
    if (const std::size_t escape = kLetters.find(c); escape != std::string_view::npos) {
      out.push_back(kBytes[escape]);
      return true;
    }
    if (c != 'u') {
      --at_;
      return fail_syntax("unknown escape");
    }
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_syntax("a low surrogate comes alone");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate stands only before a low one: the two are one code point.
      std::uint32_t low = 0;
      if (text_.substr(at_, 2) != "\\u") return fail_syntax("a high surrogate comes alone");
      at_ += 2;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_syntax("a high surrogate comes alone");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // A string at the cursor, unescaped. Its bytes are checked as UTF-8 by
  // the field that takes it, not here: a key is compared to the names.
  bool read_string(std::string& out) {
    ++at_;  // the opening quote
    out.clear();
    while (true) {
      // The plain run up to the next quote, backslash or control character.
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++at_;
      }
      out.append(text_.substr(run, at_ - run));
      if (at_ == text_.size()) return fail_syntax("a string is not closed");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\') return fail_syntax("a control character in a string");
      ++at_;
      if (!read_escape(out)) return false;
    }
  }

  // A JSON number's text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool read_number_text(std::string_view& out) {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (peek() != '-' && !(peek() >= '0' && peek() <= '9')) return fail_syntax("expected a value");
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
      if (peek() >= '0' && peek() <= '9') return fail_syntax("a number with a leading zero");
    } else if (digits() == 0) {
      return fail_syntax("not a number");
    }
    if (peek() == '.') {
      ++at_;
      if (digits() == 0) return fail_syntax("no digits after a decimal point");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (digits() == 0) return fail_syntax("no digits in an exponent");
    }
    out = text_.substr(start, at_ - start);
    return true;
  }

  // The scalar at the cursor as the field readers take it.
  bool read_scalar_input(ScalarInput& in, std::string& text_buffer) {
    const char c = peek();
    if (c == '"') {
      if (!read_string(text_buffer)) return false;
      in.form = ScalarInput::Form::Text;
      in.text = text_buffer;
      return true;
    }
    if (c == 't' || c == 'f') {
      in.form = ScalarInput::Form::Boolean;
      in.boolean = c == 't';
      return read_literal(in.boolean ? "true" : "false");
    }
    std::string_view number;
    if (!read_number_text(number)) return false;
    // A JSON number reads as a float's text does. As in libprotobuf, a
    // whole number ("-0") is an integer, and its zero has no sign.
    // Past the double range the number is refused, below it it is zero.
    double value = 0;
    if (!fields::parse_real_text(number, value) || std::isinf(value)) {
      return fail_syntax("a number past the range of a double");
    }
    if (value == 0 && number.find_first_of(".eE") == std::string_view::npos) value = 0;
    in.form = ScalarInput::Form::Number;
    in.number = value;
    return true;
  }

  template <class Member>
  bool read_scalar_field(const FieldPath* path, fields::FieldKind kind, Member& member) {
    const std::size_t value_start = at_;
    if (peek() == '{' || peek() == '[') return fail_invalid(path, kind);
    ScalarInput in;
    if (!read_scalar_input(in, scalar_text_)) return false;
    ScalarOutcome outcome;
    if constexpr (std::is_same_v<Member, std::string>) {
      outcome = fields::read_scalar(in, kind, member);
    } else {
      outcome = fields::read_scalar(in, member);
    }
    if (outcome == ScalarOutcome::Read) return true;
    at_ = value_start;
    if (outcome == ScalarOutcome::NotUtf8) return fail_field(path, "not valid UTF-8 text");
    return fail_invalid(path, kind);
  }

  template <class Message>
  bool read_element(std::vector<Message>& list, const FieldPath* list_path, long index) {
    const FieldPath path{list_path->parent, list_path->name, index};
    if (peek() == 'n') return read_literal("null");  // nulls in a list are skipped
    if (peek() != '{') return fail_expected_object(&path);
    return read_message(list.emplace_back(), &path);
  }

  // Steps past `bracket` when it comes next, after any white space: the
  // list or object it closes has ended.
  bool closes(char bracket) {
    skip_space();
    if (peek() != bracket) return false;
    ++at_;
    return true;
  }

  template <class Message>
  bool read_list(std::vector<Message>& list, const FieldPath* path) {
    // A single message stands for a list of one, as in libprotobuf.
    if (peek() == '{') return read_element(list, path, 0);
    if (peek() != '[') return fail_expected_object(path);
    ++at_;
    if (closes(']')) return true;
    for (long index = 0;; ++index) {
      skip_space();
      if (peek() == '[') return fail_field(path, "a list inside a list");
      if (!read_element(list, path, index)) return false;
      if (closes(']')) return true;
      if (peek() != ',') return fail_syntax("expected , or ] after a list element");
      ++at_;
    }
  }

  template <class Message, class Field>
  bool read_field(Message& message, const Field& field, const FieldPath* path) {
    if (peek() == 'n') return read_literal("null");  // a null leaves the field as it is
    using Descriptor = std::decay_t<decltype(field)>;
    auto& held = message.*field.member;
    using Member = std::decay_t<decltype(held)>;
    if constexpr (fields::IsOneof<Descriptor>::value) {
      if (peek() != '{') return fail_expected_object(path);
      return read_message(fields::set_field_alternative(field, held), path);
    } else if constexpr (fields::IsOptional<Member>::value) {
      if (peek() != '{') return fail_expected_object(path);
      return read_message(held ? *held : held.emplace(), path);
    } else if constexpr (fields::IsVector<Member>::value) {
      return read_list(held, path);
    } else {
      return read_scalar_field(path, field.kind, held);
    }
  }

  // An object at the cursor into `message`, whose fields a later name
  // overwrites (or merges into, or appends to).
  template <class Message>
  bool read_message(Message& message, const FieldPath* path) {
    ++at_;  // the opening brace
    if (closes('}')) return true;
    std::string key;
    while (true) {
      skip_space();
      if (peek() != '"') return fail_syntax("expected a field name in quotes");
      if (!read_string(key)) return false;
      skip_space();
      if (peek() != ':') return fail_syntax("expected : after a field name");
      ++at_;
      skip_space();
      bool read = false;
      const bool known = fields::with_field_named<Message>(key, [&](const auto& field) {
        const FieldPath field_path{path, field.name};
        read = read_field(message, field, &field_path);
      });
      if (!known) {
        const std::string where = fields::path_text(path);
        error_ = "request field \"" + key + "\"" + (where.empty() ? "" : " in " + where) +
                 ": no such field";
        return false;
      }
      if (!read) return false;
      if (closes('}')) return true;
      if (peek() != ',') return fail_syntax("expected , or } after a field");
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string scalar_text_;  // a string value's unescaped bytes, kept between values
  std::string error_;
};

}  // namespace

Result<pictor_kiln::Request, std::string> request_from_json(std::string_view json) {
  pictor_kiln::Request request;
  JsonReader reader(json);
  if (!reader.read_request(request)) return Err{reader.take_error()};
  return request;
}

}  // namespace kiln
