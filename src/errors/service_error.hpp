// The errors with which the service's work ends, and their text forms:
//   NulError(3, [97, 98, 99, 0, 100])
//   ThumbnailEngine(InvalidPath)      ThumbnailEngine(Nul(NulError(...)))
//   IO(Kind(UnexpectedEof))
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "errors/io_error.hpp"
#include "text/text_buffer.hpp"

namespace kiln {

// A text that was to become NUL-terminated holds a NUL byte.
struct NulError {
  std::uint64_t position;  // index of the first NUL byte
  std::string bytes;       // the whole text, without a terminator
  friend bool operator==(const NulError&, const NulError&) = default;
};

// Why the renderer could not be created.
struct InvalidPath {
  friend bool operator==(InvalidPath, InvalidPath) = default;
};
struct ThumbnailEngineError {
  std::variant<InvalidPath, NulError> cause;
  friend bool operator==(const ThumbnailEngineError&, const ThumbnailEngineError&) = default;
};

// The error the main task ends with.
struct ServiceError {
  std::variant<IoError, ThumbnailEngineError> cause;

  static ServiceError io(IoError error) { return ServiceError{std::move(error)}; }
  static ServiceError thumbnail_engine(ThumbnailEngineError error) {
    return ServiceError{std::move(error)};
  }
};

void append_text(TextBuffer& out, const NulError& error);
void append_text(TextBuffer& out, const ThumbnailEngineError& error);
void append_text(TextBuffer& out, const ServiceError& error);

}  // namespace kiln
