/*
 * Builds one-line JSON error objects by appending fields to a string: opening() starts the object
 * with the request place, add_field() puts a comma before every field but the first, and the
 * callers close both objects with "}}". json_string() escapes text byte by byte, copying multibyte
 * UTF-8 sequences as they are.
 */
#include "error_json.hpp"

#include <cstdio>

#include "pictor_kiln/protocol/utf8.hpp"

namespace kiln::send {
namespace {

void add_field(std::string& json, std::string_view name, std::string_view value_json) {
  // The last character is '{' only before the first field of an object.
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
    char32_t code_point;
    const std::size_t length = utf8::decode_one(text, code_point);
    // decode_one gives 0 for bytes that are not valid UTF-8; each such byte becomes one U+FFFD and
    // the scan moves on by one byte.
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
    // A worker ended by a signal is reported under "signal", any other status under "exit_status".
    add_field(json, by_signal ? "signal" : "exit_status", std::to_string(error.exit_status->value));
  }
  if (!error.last_log_lines.empty()) {
    std::string lines = "[";
    for (const std::string& line : error.last_log_lines) {
      // A comma before each line but the first, since "[" alone has size 1.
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
