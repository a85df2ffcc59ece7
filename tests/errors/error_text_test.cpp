// The one-line text forms of the service's errors, as the final report line
// prints them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "errors/io_error.hpp"
#include "errors/service_error.hpp"
#include "platform/os_error.hpp"

namespace kiln {
namespace {

using namespace std::string_literals;

// Wraps a NulError built from a byte position and raw bytes in a ThumbnailEngineError, so table
// rows can build one in a single call.
ThumbnailEngineError nul_error(std::uint64_t position, std::string bytes) {
  return ThumbnailEngineError{NulError{position, std::move(bytes)}};
}

// Each row pairs an error with its whole expected text: a kind alone prints as Kind(...), a custom
// error as a struct-like form with its message quoted and escaped, and an OS error with its code,
// its kind and the system's message for that errno.
TEST(ErrorTextTest, IoErrorForms) {
  struct Case {
    IoError error;
    std::string expected;
  };
  const Case cases[] = {
      {IoError::of_kind(ErrorKind::UnexpectedEof), "Kind(UnexpectedEof)"},
      {IoError::custom(ErrorKind::UnexpectedEof, "early eof"),
       R"(Custom { kind: UnexpectedEof, error: "early eof" })"},
      // Messages are quoted text, escapes included.
      {IoError::custom(ErrorKind::Other, "say \"no\"\n\\"),
       R"(Custom { kind: Other, error: "say \"no\"\n\\" })"},
      {IoError::custom(ErrorKind::InvalidData, "caf\xC3\xA9\x07"),
       R"(Custom { kind: InvalidData, error: "café\u{7}" })"},
      {io_error_from_os(ENOENT),
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {io_error_from_os(EACCES),
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {io_error_from_os(EPIPE), R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.expected);
}

TEST(ErrorTextTest, NegativeOsCodeKeepsItsSign) {
  const std::string text = to_text(io_error_from_os(-5));
  // rfind with a start of 0 returns 0 only when the text begins with the prefix, so this is a
  // starts-with check; the system message for -5 is not pinned word for word.
  EXPECT_EQ(text.rfind(R"(Os { code: -5, kind: Uncategorized, message: ")", 0), 0u) << text;
  // Only the closing quote and brace are checked at the end, so any message text in between
  // passes.
  EXPECT_EQ(text.substr(text.size() - 3), "\" }") << text;
}

TEST(ErrorTextTest, LastOsErrorTakesErrno) {
  // errno is set right before the call so that last_os_io_error has ENOENT to read.
  errno = ENOENT;
  const IoError error = last_os_io_error();
  // The ASSERT stops the test before a null os_code() could be dereferenced.
  ASSERT_NE(error.os_code(), nullptr);
  EXPECT_EQ(*error.os_code(), ENOENT);
  EXPECT_EQ(error.kind(), ErrorKind::NotFound);
}

// A ServiceError prints the text of the error it wraps inside IO(...) or ThumbnailEngine(...).
TEST(ErrorTextTest, ServiceErrorForms) {
  struct Case {
    ServiceError error;
    std::string expected;
  };
  const Case cases[] = {
      {ServiceError::io(IoError::of_kind(ErrorKind::UnexpectedEof)), "IO(Kind(UnexpectedEof))"},
      {ServiceError::io(IoError::custom(ErrorKind::UnexpectedEof, "early eof")),
       R"(IO(Custom { kind: UnexpectedEof, error: "early eof" }))"},
      {ServiceError::io(io_error_from_os(ENOENT)),
       R"(IO(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {ServiceError::thumbnail_engine(ThumbnailEngineError{InvalidPath{}}),
       "ThumbnailEngine(InvalidPath)"},
      {ServiceError::thumbnail_engine(nul_error(3, "abc\0d"s)),
       "ThumbnailEngine(Nul(NulError(3, [97, 98, 99, 0, 100])))"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.expected);
}

TEST(ErrorTextTest, ThumbnailEngineAndNulErrorForms) {
  EXPECT_EQ(to_text(ThumbnailEngineError{InvalidPath{}}), "InvalidPath");
  // The s suffix keeps the embedded NUL in the string, so the bytes are 0, 47 and 120, each
  // printed in decimal.
  EXPECT_EQ(to_text(nul_error(0, "\0/x"s)), "Nul(NulError(0, [0, 47, 120]))");
  EXPECT_EQ(to_text(NulError{0, "\0"s}), "NulError(0, [0])");
  // Bytes are unsigned: UTF-8 above 0x7F prints as 195, not -61.
  EXPECT_EQ(to_text(NulError{2, "\xC3\xA9\0"s}), "NulError(2, [195, 169, 0])");
}

}  // namespace
}  // namespace kiln
