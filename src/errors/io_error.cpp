#include "errors/io_error.hpp"

#include "platform/os_error.hpp"
#include "text/decimal.hpp"
#include "text/quoted.hpp"

namespace kiln {

IoError IoError::from_os(std::int32_t code) {
  return IoError(os_error_kind(code), Os{code});
}

IoError IoError::last_os_error() {
  return from_os(last_os_error_code());
}

const std::int32_t* IoError::os_code() const {
  const Os* os = std::get_if<Os>(&detail_);
  return os != nullptr ? &os->code : nullptr;
}

void append_text(TextBuffer& out, const IoError& error) {
  const std::string_view kind = kind_name(error.kind_);
  struct Visitor {
    TextBuffer& out;
    std::string_view kind;
    void operator()(IoError::Bare) const { out << "Kind(" << kind << ')'; }
    void operator()(const IoError::Fixed& fixed) const {
      out << "Error { kind: " << kind << ", message: ";
      append_quoted(out, fixed.message);
      out << " }";
    }
    void operator()(const IoError::Custom& custom) const {
      out << "Custom { kind: " << kind << ", error: ";
      append_quoted(out, custom.message);
      out << " }";
    }
    void operator()(IoError::Os os) const {
      out << "Os { code: ";
      append_decimal(out, os.code);
      out << ", kind: " << kind << ", message: ";
      append_quoted(out, os_error_message(os.code));
      out << " }";
    }
  };
  std::visit(Visitor{out, kind}, error.detail_);
}

}  // namespace kiln
