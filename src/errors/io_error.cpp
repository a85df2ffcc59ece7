/*
 * Answers an IoError's questions and writes its text form, choosing the form by which detail
 * alternative the error holds.
 */
#include "errors/io_error.hpp"

#include "text/decimal.hpp"
#include "text/quoted.hpp"

namespace kiln {

// Points into the error's own Os alternative, so it is valid only as long as that error is
// unchanged; Bare and Custom give nullptr.
const std::int32_t* IoError::os_code() const {
  const Os* os = std::get_if<Os>(&detail_);
  return os != nullptr ? &os->code : nullptr;
}

void append_text(TextBuffer& out, const IoError& error) {
  const std::string_view kind = kind_name(error.kind_);
  struct Visitor {
    TextBuffer& out;
    std::string_view kind;
    std::string_view os_message;
    void operator()(IoError::Bare) const { out << "Kind(" << kind << ')'; }
    void operator()(const IoError::Custom& custom) const {
      out << "Custom { kind: " << kind << ", error: ";
      append_quoted(out, custom.message);
      out << " }";
    }
    void operator()(IoError::Os os) const {
      out << "Os { code: ";
      append_decimal(out, os.code);
      out << ", kind: " << kind << ", message: ";
      append_quoted(out, os_message);
      out << " }";
    }
  };
  // The system message is passed separately because Os holds only the code.
  std::visit(Visitor{out, kind, error.os_message_}, error.detail_);
}

}  // namespace kiln
