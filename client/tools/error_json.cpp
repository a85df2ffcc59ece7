#include "error_json.hpp"

#include <cstdint>
#include <cstdio>

namespace kiln::send {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

void add_field(std::string& json, std::string_view name, std::string_view value_json) {
  if (json.back() != '{') json.push_back(',');
  json.append(json_string(name));
  json.push_back(':');
  json.append(value_json);
}

std::string opening(const RequestPlace& place) {
  std::string json = "{\"error\":{";
  add_field(json, "request", std::to_string(place.request));
  if (place.line) add_field(json, "line", std::to_string(*place.line));
  return json;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const char c = text.front();
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      text.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      out.append(text.substr(0, length));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out.append(escaped);
    } else {
      out.push_back(c);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

std::string error_json(const RequestPlace& place, const pictor_kiln::WorkerError& error) {
  std::string json = opening(place);
  add_field(json, "kind", json_string(pictor_kiln::to_string(error.kind)));
  add_field(json, "message", json_string(error.message));
  if (error.exit_status) {
    const bool by_signal = error.exit_status->how == pictor_kiln::ExitStatus::How::KilledBySignal;
    add_field(json, by_signal ? "signal" : "exit_status", std::to_string(error.exit_status->value));
  }
  if (!error.last_log_lines.empty()) {
    std::string lines = "[";
    for (const std::string& line : error.last_log_lines) {
      if (lines.size() > 1) lines.push_back(',');
      lines.append(json_string(line));
    }
    lines.push_back(']');
    add_field(json, "log", lines);
  }
  json.append("}}");
  return json;
}

std::string invalid_request_json(const RequestPlace& place, std::string_view reason) {
  std::string json = opening(place);
  add_field(json, "kind", json_string("InvalidRequest"));
  add_field(json, "message", json_string(reason));
  json.append("}}");
  return json;
}

}  // namespace kiln::send
