// The Windows error layer: codes from GetLastError, their kinds by the table,
// and the system's messages as UTF-8 without trailing white space.
#include "platform/os_error.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "errors/io_error.hpp"
#include "pictor_kiln/protocol/utf8.hpp"

namespace kiln {
namespace {

TEST(WindowsOsError, LastErrorIsTheCallingThreadsSystemError) {
  ::SetLastError(ERROR_NO_DATA);
  EXPECT_EQ(last_os_error_code(), 232);
  ::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(last_os_io_error(), io_error_from_os(5));
}

TEST(WindowsOsError, KindsComeFromTheWindowsTable) {
  // errno values mean something else here: 2 and 3 are both "not found",
  // 32 is a sharing violation, not a broken pipe.
  struct Row {
    std::int32_t code;
    ErrorKind kind;
  };
  for (const Row row : {Row{2, ErrorKind::NotFound}, Row{3, ErrorKind::NotFound},
                        Row{5, ErrorKind::PermissionDenied}, Row{109, ErrorKind::BrokenPipe},
                        Row{232, ErrorKind::BrokenPipe}, Row{32, ErrorKind::Uncategorized},
                        Row{4, ErrorKind::Uncategorized}}) {
    EXPECT_EQ(kind_name(io_error_from_os(row.code).kind()), kind_name(row.kind)) << row.code;
  }
}

TEST(WindowsOsError, MessagesAreTheSystemsTextTrimmed) {
  // The wording is the system's (and differs between Windows and Wine and
  // between languages); its form is what the worker vouches for.
  for (const std::int32_t code : {2, 3, 5, 109, 232}) {
    SCOPED_TRACE(code);
    const std::string message = os_error_message(code);
    ASSERT_FALSE(message.empty());
    EXPECT_TRUE(utf8::is_valid(message));
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ');
  }
}

TEST(WindowsOsError, CodeWithoutASystemMessageStillHasOne) {
  // Bit 29 marks an application's own code, which the system has no text for.
  EXPECT_EQ(to_text(io_error_from_os(0x20001234)),
            "Os { code: 536875572, kind: Uncategorized, message: \"unknown error 536875572\" }");
}

}  // namespace
}  // namespace kiln
