// IoError: the error of every stream and file operation.
//
// It holds a kind and exactly one of: nothing more, an attached message, or
// an operating-system code (with the kind and the system's message for it,
// taken when the error is made). Its text form names which of the three it is:
//   Kind(UnexpectedEof)
//   Custom { kind: UnexpectedEof, error: "early eof" }
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "errors/error_kind.hpp"
#include "text/text_buffer.hpp"

namespace kiln {

class IoError {
 public:
  // A bare kind.
  static IoError of_kind(ErrorKind kind) { return IoError(kind, Bare{}); }
  // A kind with an attached message of its own.
  static IoError custom(ErrorKind kind, std::string message) {
    return IoError(kind, Custom{std::move(message)});
  }
  // An operating-system error: its code with the kind and the system's
  // message for it (platform/os_error.hpp fills them in).
  static IoError os(std::int32_t code, ErrorKind kind, std::string message) {
    IoError error(kind, Os{code});
    error.os_message_ = std::move(message);
    return error;
  }

  ErrorKind kind() const { return kind_; }
  // The operating-system code, or nullptr when the error holds none.
  const std::int32_t* os_code() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  struct Bare {
    friend bool operator==(Bare, Bare) = default;
  };
  struct Custom {
    std::string message;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  struct Os {
    std::int32_t code;
    friend bool operator==(Os, Os) = default;
  };

  // Takes the alternative itself: moving a whole temporary variant in makes
  // g++ 12 report a false "may be used uninitialized" in sanitizer builds.
  template <class Detail>
  IoError(ErrorKind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  friend void append_text(TextBuffer& out, const IoError& error);

  ErrorKind kind_;
  std::variant<Bare, Custom, Os> detail_;
  // The system's message for an Os code. Kept beside the variant: with a
  // string inside Os as well, g++ 12 reports a false "may be used
  // uninitialized" wherever an error is moved.
  std::string os_message_;
};

void append_text(TextBuffer& out, const IoError& error);

}  // namespace kiln
