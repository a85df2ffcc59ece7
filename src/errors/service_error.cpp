/*
 * Writes the service's errors as text, each wrapping the text of the error it holds in
 * parentheses, as in IO(Kind(UnexpectedEof)).
 */
#include "errors/service_error.hpp"

#include "text/decimal.hpp"

namespace kiln {

void append_text(TextBuffer& out, const NulError& error) {
  out << "NulError(";
  append_decimal(out, error.position);
  out << ", [";
  bool first = true;
  for (const char byte : error.bytes) {
    if (!first) out << ", ";
    first = false;
    // Casting through unsigned char prints a byte 0xFF as 255, not -1 where char is signed.
    append_decimal(out, static_cast<unsigned>(static_cast<unsigned char>(byte)));
  }
  out << "])";
}

void append_text(TextBuffer& out, const ThumbnailEngineError& error) {
  if (const auto* nul = std::get_if<NulError>(&error.cause)) {
    out << "Nul(";
    append_text(out, *nul);
    out << ')';
  } else {
    out << "InvalidPath";
  }
}

void append_text(TextBuffer& out, const ServiceError& error) {
  if (const auto* io = std::get_if<IoError>(&error.cause)) {
    out << "IO(";
    append_text(out, *io);
  } else {
    out << "ThumbnailEngine(";
    // Not an IoError, so std::get finds a ThumbnailEngineError and cannot throw.
    append_text(out, std::get<ThumbnailEngineError>(error.cause));
  }
  out << ')';
}

}  // namespace kiln
