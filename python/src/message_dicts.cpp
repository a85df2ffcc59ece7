#include "message_dicts.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

// The JSON printer writes a float with 6 significant digits when they read
// back as the same float, else with 9; the dict holds what that text reads
// as, and the printer's words for the values JSON has no number for.
py::object float_value(float value) {
  if (std::isnan(value)) return py::str("NaN");
  if (std::isinf(value)) return py::str(value > 0 ? "Infinity" : "-Infinity");
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", FLT_DIG, static_cast<double>(value));
  if (std::strtof(text, nullptr) != value) {
    std::snprintf(text, sizeof text, "%.*g", FLT_DIG + 3, static_cast<double>(value));
  }
  return py::float_(std::strtod(text, nullptr));
}

py::dict properties_dict(const ItemProperties& p) {
  py::dict d;
  d["field_1"] = py::bytes(p.field_1);
  d["field_2"] = p.field_2;
  d["field_3"] = p.field_3;
  d["field_4"] = float_value(p.field_4);
  d["field_5"] = float_value(p.field_5);
  d["field_6"] = p.field_6;
  d["field_7"] = py::bytes(p.field_7);
  d["field_8"] = py::bytes(p.field_8);
  d["field_9"] = py::bytes(p.field_9);
  d["field_10"] = float_value(p.field_10);
  d["field_11"] = p.field_11;
  d["field_12"] = p.field_12;
  return d;
}

py::dict item_dict(const ReportItem& item) {
  py::dict d;
  d["payload"] = py::bytes(item.payload);
  if (const auto* data = std::get_if<ItemData>(&item.state)) {
    py::dict data_dict;
    if (data->properties) data_dict["properties"] = properties_dict(*data->properties);
    if (data->note) {
      py::dict note;
      note["payload"] = py::bytes(data->note->payload);
      data_dict["note"] = note;
    }
    d["data"] = data_dict;
  } else if (const auto* number = std::get_if<ItemNumber>(&item.state)) {
    py::dict number_dict;
    number_dict["value"] = number->value;
    d["number"] = number_dict;
  } else if (std::holds_alternative<ItemMark>(item.state)) {
    d["mark"] = py::dict();
  }
  return d;
}

float float_field(const py::dict& d, const char* name) {
  return static_cast<float>(d[name].cast<double>());
}

}  // namespace

// A worker's bytes (log lines, and messages that quote them or a path) as
// text whatever they hold: a byte that is not UTF-8 becomes U+FFFD.
py::str text_of(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

Request request_from_plain(const py::dict& plain) {
  Request request;
  request.url = plain["url"].cast<std::string>();
  const py::object transformation = plain["transformation"];
  if (!transformation.is_none()) {
    const auto t = transformation.cast<py::dict>();
    Transformation& to = request.transformation.emplace();
    to.effects.resize(t["effects"].cast<std::size_t>());
    to.position = float_field(t, "position");
    to.rotation = float_field(t, "rotation");
    to.insets_top = float_field(t, "insets_top");
    to.insets_left = float_field(t, "insets_left");
    to.insets_right = float_field(t, "insets_right");
    to.insets_bottom = float_field(t, "insets_bottom");
    to.flip_mode = t["flip_mode"].cast<std::int32_t>();
  }
  return request;
}

py::dict response_to_dict(const Response& response) {
  py::dict d;
  if (const auto* report = std::get_if<Report>(&response.content)) {
    py::dict report_dict;
    if (report->item) report_dict["item"] = item_dict(*report->item);
    report_dict["payload"] = py::bytes(report->payload);
    d["report"] = report_dict;
  } else if (const auto* notice = std::get_if<Notice>(&response.content)) {
    py::dict notice_dict;
    notice_dict["payload"] = py::bytes(notice->payload);
    d["notice"] = notice_dict;
  }
  return d;
}

py::tuple error_tuple(const WorkerError& error) {
  py::object exit_status = py::none();
  if (error.exit_status) {
    // As subprocess gives it: a signal as its negative.
    const bool signalled = error.exit_status->how == ExitStatus::How::KilledBySignal;
    exit_status = py::int_(signalled ? -error.exit_status->value : error.exit_status->value);
  }
  py::list lines;
  for (const auto& line : error.last_log_lines) lines.append(text_of(line));
  return py::make_tuple(to_string(error.kind), text_of(error.message), exit_status, lines);
}

}  // namespace pictor_kiln::python
