/*
 * Renders requests, transformations and the two wire error records as one-line log text in a
 * TextBuffer. Each overload writes its record name and fields in declaration order and hands
 * nested values to the matching overload, with quoting done by append_quoted and unsigned numbers
 * by append_decimal.
 */
#include "messages/text_form.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "messages/float_text.hpp"
#include "text/decimal.hpp"
#include "text/quoted.hpp"

namespace kiln {

namespace {

// "[Effect, Effect, ...]". A body can hold hundreds of thousands of effects,
// so the list goes out in runs of a pre-joined block rather than name by name.
void append_effects(TextBuffer& out, std::uint64_t count) {
  constexpr std::string_view kRun =
      "Effect, Effect, Effect, Effect, Effect, Effect, Effect, Effect, "
      "Effect, Effect, Effect, Effect, Effect, Effect, Effect, Effect, ";
  constexpr std::uint64_t kPerRun = 16;
  constexpr std::size_t kEach = kRun.size() / kPerRun;
  out << '[';
  if (count > 0) {
    // Every effect but the last is written as "Effect, " taken from kRun, whose 16 entries of 8
    // characters make kEach 8. For 20 effects, one full run covers 16, the substring adds 3 × 8 =
    // 24 characters, and the final bare name makes 20; a count of 0 gives "[]".
    std::uint64_t before_last = count - 1;  // each followed by ", "
    for (; before_last >= kPerRun; before_last -= kPerRun) out << kRun;
    out << kRun.substr(0, static_cast<std::size_t>(before_last) * kEach);
    out << "Effect";
  }
  out << ']';
}

}  // namespace

void append_text(TextBuffer& out, const Request& request) {
  out << "Request { url: ";
  append_quoted(out, request.url);
  out << ", transformation: ";
  // An absent transformation prints None; a present one is wrapped as Some(...).
  if (request.transformation) {
    out << "Some(";
    append_text(out, *request.transformation);
    out << ')';
  } else {
    out << "None";
  }
  out << " }";
}

void append_text(TextBuffer& out, const Transformation& t) {
  out << "Transformation { effects: ";
  append_effects(out, t.effects);
  // The rest has a bounded length: it is put together here and handed to the
  // buffer in one piece.
  struct Named {
    std::string_view label;
    float value;
  };
  const Named floats[] = {
      {", position: ", t.position},         {", rotation: ", t.rotation},
      {", insets_top: ", t.insets_top},     {", insets_left: ", t.insets_left},
      {", insets_right: ", t.insets_right}, {", insets_bottom: ", t.insets_bottom},
  };
  constexpr std::string_view kFlipMode = ", flip_mode: ";
  // Room for six labels of at most 20 characters, each with kMaxFloatText for its value, then 16
  // for the flip-mode label, 11 for the longest int32 (-2147483648) and 2 for the closing " }".
  char text[6 * (20 + kMaxFloatText) + 16 + 11 + 2];
  char* p = text;
  for (const Named& field : floats) {
    p = std::copy(field.label.begin(), field.label.end(), p);
    p = format_float(p, field.value);
  }
  p = std::copy(kFlipMode.begin(), kFlipMode.end(), p);
  p = std::to_chars(p, p + 11, t.flip_mode).ptr;
  *p++ = ' ';
  *p++ = '}';
  out << std::string_view(text, static_cast<std::size_t>(p - text));
}

// Effect has no fields, so its text is the bare name; append_effects writes the same name without
// calling this.
void append_text(TextBuffer& out, Effect) {
  out << "Effect";
}

void append_text(TextBuffer& out, const DecodeError& error) {
  out << "DecodeError { description: ";
  append_quoted(out, error.description);
  out << ", stack: [";
  bool first = true;
  for (const auto& [message, field] : error.stack) {
    // The separator goes before every pair but the first, so an empty stack prints "stack: [] }".
    if (!first) out << ", ";
    first = false;
    out << '(';
    append_quoted(out, message);
    out << ", ";
    append_quoted(out, field);
    out << ')';
  }
  out << "] }";
}

void append_text(TextBuffer& out, const EncodeError& error) {
  out << "EncodeError { required: ";
  append_decimal(out, error.required);
  out << ", remaining: ";
  append_decimal(out, error.remaining);
  out << " }";
}

}  // namespace kiln
