#include "message_dicts.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pictor_kiln/protocol/field_values.hpp"
#include "pictor_kiln/protocol/message_fields.hpp"

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

using kiln::fields::FieldKind;
using kiln::fields::FieldPath;
using kiln::fields::ScalarInput;
using kiln::fields::ScalarOutcome;

std::string repr_text(py::handle value) {
  return py::repr(value).cast<std::string>();
}

[[noreturn]] void refuse(const FieldPath* path, const std::string& why) {
  const std::string where = kiln::fields::path_text(path);
  throw py::value_error("request field " + (where.empty() ? std::string("(request)") : where) +
                        ": " + why);
}

bool is_mapping(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  // Looked up once, and kept for the life of the process.
  static PyObject* const mapping_class =
      py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  const int is = PyObject_IsInstance(value.ptr(), mapping_class);
  if (is < 0) throw py::error_already_set();
  return is == 1;
}

// A str's UTF-8, or false for one that has none (a lone surrogate).
bool utf8_of(py::handle text, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// The Python value as the table's scalar readers take it: the same forms as
// in JSON, in Python's types, and bytes for a bytes field.
template <class Member>
void read_scalar(py::handle value, FieldKind kind, Member& member, const FieldPath* path) {
  ScalarInput in;
  PyObject* const object = value.ptr();
  bool usable = true;
  if (PyBool_Check(object)) {
    in.form = ScalarInput::Form::Boolean;
    in.boolean = object == Py_True;
  } else if (PyLong_Check(object)) {
    in.form = ScalarInput::Form::Number;
    in.number = PyLong_AsDouble(object);
    if (in.number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // past the range of a double: of every field's
      usable = false;
    }
  } else if (PyFloat_Check(object)) {
    in.form = ScalarInput::Form::Number;
    in.number = PyFloat_AS_DOUBLE(object);
  } else if (PyUnicode_Check(object)) {
    in.form = ScalarInput::Form::Text;
    if (!utf8_of(value, in.text)) {
      if (kind == FieldKind::String) refuse(path, "not valid UTF-8 text");
      usable = false;
    }
  } else if (PyBytes_Check(object)) {
    in.form = ScalarInput::Form::Bytes;
    in.text = std::string_view(PyBytes_AS_STRING(object),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  } else {
    usable = false;
  }
  ScalarOutcome outcome = ScalarOutcome::InvalidValue;
  if (usable) {
    if constexpr (std::is_same_v<Member, std::string>) {
      // Bytes fields take bytes, not the base64 text of the JSON form.
      if (kind != FieldKind::Bytes || in.form == ScalarInput::Form::Bytes) {
        outcome = kiln::fields::read_scalar(in, kind, member);
      }
    } else {
      outcome = kiln::fields::read_scalar(in, member);
    }
  }
  if (outcome == ScalarOutcome::NotUtf8) refuse(path, "not valid UTF-8 text");
  if (outcome != ScalarOutcome::Read) {
    refuse(path, "invalid value " + repr_text(value) + " for a " +
                     std::string(kiln::fields::kind_name(kind)));
  }
}

template <class Message>
void read_message(py::handle value, Message& message, const FieldPath* path);

template <class Element>
void read_list(py::handle value, std::vector<Element>& list, const FieldPath* path) {
  const auto read_element = [&](py::handle element, long index) {
    if (element.is_none()) return;  // skipped, as in the JSON reader
    const FieldPath element_path{path->parent, path->name, index};
    read_message(element, list.emplace_back(), &element_path);
  };
  // A single message stands for a list of one, as in the JSON reader.
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return read_element(value, 0);
  const py::sequence elements = py::reinterpret_borrow<py::sequence>(value);
  const auto size = static_cast<long>(py::len(elements));
  for (long index = 0; index < size; ++index) read_element(elements[index], index);
}

template <class Message, class Field>
void read_field(Message& message, const Field& field, py::handle value, const FieldPath* path) {
  if (value.is_none()) return;  // None leaves the field as it is
  using Descriptor = std::decay_t<decltype(field)>;
  auto& held = message.*field.member;
  using Member = std::decay_t<decltype(held)>;
  if constexpr (kiln::fields::IsOneof<Descriptor>::value) {
    read_message(value, kiln::fields::set_field_alternative(field, held), path);
  } else if constexpr (kiln::fields::IsOptional<Member>::value) {
    read_message(value, held ? *held : held.emplace(), path);
  } else if constexpr (kiln::fields::IsVector<Member>::value) {
    read_list(value, held, path);
  } else {
    read_scalar(value, field.kind, held, path);
  }
}

template <class Message>
void read_message(py::handle value, Message& message, const FieldPath* path) {
  if (!is_mapping(value)) refuse(path, "expected an object, got " + repr_text(value));
  const auto read_item = [&](py::handle key, py::handle field_value) {
    std::string_view name;
    const bool known = PyUnicode_Check(key.ptr()) && utf8_of(key, name) &&
                       kiln::fields::with_field_named<Message>(name, [&](const auto& field) {
                         const FieldPath field_path{path, field.name};
                         read_field(message, field, field_value, &field_path);
                       });
    if (!known) {
      const std::string where = kiln::fields::path_text(path);
      throw py::value_error("request field " + repr_text(key) +
                            (where.empty() ? "" : " in " + where) + ": no such field");
    }
  };
  if (PyDict_Check(value.ptr())) {
    // Nothing read here runs Python code that could change the dict.
    PyObject* key = nullptr;
    PyObject* field_value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(value.ptr(), &position, &key, &field_value)) read_item(key, field_value);
    return;
  }
  for (const py::handle item : value.attr("items")()) {
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    read_item(pair[0], pair[1]);
  }
}

// A reply's fields into dicts, as the JSON printer shows them.
class DictPrinter {
 public:
  explicit DictPrinter(py::dict top) { open_.push_back(std::move(top)); }

  template <class Field>
  void begin_message(const Field& field) {
    py::dict message;
    set(field, message);
    open_.push_back(std::move(message));
  }
  void begin_element() {
    py::dict message;
    open_.back().cast<py::list>().append(message);
    open_.push_back(std::move(message));
  }
  void end_message() { open_.pop_back(); }
  template <class Field>
  void begin_list(const Field& field) {
    py::list list;
    set(field, list);
    open_.push_back(std::move(list));
  }
  void end_list() { open_.pop_back(); }

  template <class Field, class Value>
  void scalar(const Field& field, const Value& value) {
    if constexpr (std::is_same_v<Value, std::string>) {
      if (field.kind == FieldKind::Bytes) {
        set(field, py::bytes(value));
      } else {
        set(field, py::str(value));
      }
    } else if constexpr (std::is_same_v<Value, float>) {
      set(field, float_value(value));
    } else if constexpr (std::is_same_v<Value, bool>) {
      set(field, py::bool_(value));
    } else {
      set(field, py::int_(value));
    }
  }

 private:
  // What the JSON printer's text for the float reads as, or its word for
  // the values JSON has no number for.
  static py::object float_value(float value) {
    char text[kiln::fields::kMaxJsonFloatText];
    const char* end = kiln::fields::json_float_text(text, value);
    if (kiln::fields::is_float_word(value))
      return py::str(text, static_cast<std::size_t>(end - text));
    double read = 0;
    std::from_chars(text, end, read);
    return py::float_(read);
  }

  // The field's name as a dict key: made once per field, and kept for the
  // life of the process, as the interpreter keeps interned names.
  static PyObject* key_of(std::string_view name) {
    static std::unordered_map<const char*, PyObject*> keys;
    PyObject*& key = keys[name.data()];
    if (key == nullptr) {
      key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      if (key == nullptr) throw py::error_already_set();
      PyUnicode_InternInPlace(&key);
    }
    return key;
  }

  template <class Field>
  void set(const Field& field, py::handle value) {
    if (PyDict_SetItem(open_.back().ptr(), key_of(field.name), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }

  std::vector<py::object> open_;
};

}  // namespace

// A worker's bytes (log lines, and messages that quote them or a path) as
// text whatever they hold: a byte that is not UTF-8 becomes U+FFFD.
py::str text_of(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

Request request_from_mapping(py::handle request) {
  Request read;
  read_message(request, read, nullptr);
  return read;
}

py::dict response_to_dict(const Response& response) {
  py::dict top;
  DictPrinter printer(top);
  kiln::fields::print_fields(response, printer);
  return top;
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
