// Prints a Response as libprotobuf's JSON printer does, with every scalar
// field shown and the schema's names, led by the field tables.
#include <string>

#include "pictor_kiln/protocol/field_values.hpp"
#include "pictor_kiln/protocol/json_form.hpp"
#include "pictor_kiln/protocol/message_fields.hpp"

namespace kiln {
namespace {

// Writes JSON text onto the end of `out_` as the field tables call back into it; `first_` decides
// whether the next member needs a comma before it.
class JsonPrinter {
 public:
  explicit JsonPrinter(std::string& out) : out_(out) {}

  template <class Message>
  void print(const Message& message) {
    open('{');
    // `print_fields` calls back `begin_message`, `begin_element`, `scalar` and the list hooks for
    // each field it shows, so the nesting of brackets follows those calls.
    fields::print_fields(message, *this);
    // The top-level object closes with a plain push, since no sibling follows it and `first_` no
    // longer matters.
    out_.push_back('}');
  }

  template <class Field>
  void begin_message(const Field& field) {
    name(field);
    open('{');
  }
  // A list element has no name, so the comma that `name` would write for a field is written here
  // instead.
  void begin_element() {
    if (!first_) out_.push_back(',');
    open('{');
  }
  void end_message() { close('}'); }
  template <class Field>
  void begin_list(const Field& field) {
    name(field);
    open('[');
  }
  void end_list() { close(']'); }

  template <class Field, class Value>
  void scalar(const Field& field, const Value& value) {
    name(field);
    if constexpr (std::is_same_v<Value, std::string>) {
      out_.push_back('"');
      if (field.kind == fields::FieldKind::Bytes) {
        fields::append_base64(out_, value);
      } else {
        append_escaped(value);
      }
      out_.push_back('"');
    } else if constexpr (std::is_same_v<Value, float>) {
      char text[fields::kMaxJsonFloatText];
      const char* end = fields::json_float_text(text, value);
      // A float whose text is a word rather than digits is quoted, because a bare word would not
      // parse as a JSON number.
      const bool word = fields::is_float_word(value);
      if (word) out_.push_back('"');
      out_.append(text, static_cast<std::size_t>(end - text));
      if (word) out_.push_back('"');
    } else if constexpr (std::is_same_v<Value, bool>) {
      out_.append(value ? "true" : "false");
    } else {
      out_.append(std::to_string(value));
    }
  }

 private:
  // A message or a list begins and ends: the next member is its first, or
  // the one after it.
  void open(char bracket) {
    out_.push_back(bracket);
    first_ = true;
  }
  // After a message or list closes, `first_` is false, so the member that follows it gets a comma.
  void close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }

  // A string's UTF-8 as it is, but for what JSON must escape.
  void append_escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(c);
      } else if (byte < 0x20) {
        out_.append("\\u00");
        out_.push_back(kHex[byte >> 4]);
        out_.push_back(kHex[byte & 15]);
      } else {
        out_.push_back(c);
      }
    }
  }

  template <class Field>
  void name(const Field& field) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(field.name);
    out_.append("\":");
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

void append_response_json(std::string& out, const pictor_kiln::Response& response) {
  // The text is appended after whatever `out` already holds; `response_to_json` starts from an
  // empty string.
  JsonPrinter(out).print(response);
}

std::string response_to_json(const pictor_kiln::Response& response) {
  std::string out;
  append_response_json(out, response);
  return out;
}

}  // namespace kiln
