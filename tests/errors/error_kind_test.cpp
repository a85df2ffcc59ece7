/*
 * Checks how Windows and POSIX error codes map to ErrorKind, and the names kind_name gives each
 * kind. One test walks every kind from zero up to Uncategorized and requires a nonempty,
 * alphabetic, capitalised name that no other kind shares. Two tables pair lists of codes with the
 * kind each code must map to, including codes that must fall through to Uncategorized. Comparisons
 * go through kind_name, so a mismatch prints readable names.
 */
#include "errors/error_kind.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>

#include "platform/os_error.hpp"

namespace kiln {
namespace {

// The walk below assumes the kinds are numbered from zero to Uncategorized with no gaps. A kind
// placed after Uncategorized would never be checked.
constexpr auto kLastKind = static_cast<std::size_t>(ErrorKind::Uncategorized);

// A few names as error texts spell them, the ones the worker's own lines show
// and the system errors it meets most.
TEST(ErrorKindTest, KnownKindsHaveTheirNames) {
  EXPECT_EQ(kind_name(ErrorKind::NotFound), "NotFound");
  EXPECT_EQ(kind_name(ErrorKind::PermissionDenied), "PermissionDenied");
  EXPECT_EQ(kind_name(ErrorKind::BrokenPipe), "BrokenPipe");
  EXPECT_EQ(kind_name(ErrorKind::WriteZero), "WriteZero");
  EXPECT_EQ(kind_name(ErrorKind::UnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(kind_name(ErrorKind::Uncategorized), "Uncategorized");
}

// Every kind has a name of its own, spelled as an identifier in capitalised
// words, so that a name in an error text leads back to exactly one kind.
TEST(ErrorKindTest, EveryNameLeadsBackToItsKind) {
  // Maps each name to the first kind index that gave it, so a repeated name can report both kinds.
  std::map<std::string_view, std::size_t> kind_of_name;
  for (std::size_t i = 0; i <= kLastKind; ++i) {
    const std::string_view name = kind_name(static_cast<ErrorKind>(i));
    ASSERT_FALSE(name.empty()) << "kind #" << i;
    // The cast to unsigned char keeps isupper and isalpha defined for bytes above 127.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name.front()))) << name;
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c));
    })) << name;
    // When the name is already present, emplace adds nothing and place points at the earlier
    // entry, whose index goes into the message.
    const auto [place, added] = kind_of_name.emplace(name, i);
    EXPECT_TRUE(added) << name << " names kinds #" << place->second << " and #" << i;
  }
}

// One table row: every code in codes must map to kind.
struct CodeRow {
  std::initializer_list<std::int32_t> codes;
  ErrorKind kind;
};

// Windows system and socket error codes, decimal.
const CodeRow kWindowsCodes[] = {
    {{2, 3, 15, 53, 67}, ErrorKind::NotFound},
    {{5, 10013}, ErrorKind::PermissionDenied},
    {{8, 14}, ErrorKind::OutOfMemory},
    {{17}, ErrorKind::CrossesDevices},
    {{19}, ErrorKind::ReadOnlyFilesystem},
    {{39, 112}, ErrorKind::StorageFull},
    {{80, 183}, ErrorKind::AlreadyExists},
    {{87, 10022}, ErrorKind::InvalidInput},
    {{109, 232}, ErrorKind::BrokenPipe},
    {{120}, ErrorKind::Unsupported},
    {{121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402,
      15403},
     ErrorKind::TimedOut},
    {{123, 161, 206}, ErrorKind::InvalidFilename},
    {{132}, ErrorKind::NotSeekable},
    {{145}, ErrorKind::DirectoryNotEmpty},
    {{170}, ErrorKind::ResourceBusy},
    {{223}, ErrorKind::FileTooLarge},
    {{267}, ErrorKind::NotADirectory},
    {{336}, ErrorKind::IsADirectory},
    {{1131}, ErrorKind::Deadlock},
    {{1142}, ErrorKind::TooManyLinks},
    {{1231, 10051}, ErrorKind::NetworkUnreachable},
    {{1232, 10065}, ErrorKind::HostUnreachable},
    {{1295, 10069}, ErrorKind::FilesystemQuotaExceeded},
    {{1921}, ErrorKind::FilesystemLoop},
    {{10035}, ErrorKind::WouldBlock},
    {{10048}, ErrorKind::AddrInUse},
    {{10049}, ErrorKind::AddrNotAvailable},
    {{10050}, ErrorKind::NetworkDown},
    {{10053}, ErrorKind::ConnectionAborted},
    {{10054}, ErrorKind::ConnectionReset},
    {{10057}, ErrorKind::NotConnected},
    {{10061}, ErrorKind::ConnectionRefused},
    // Not in the table: ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_TOO_MANY_OPEN_FILES,
    // ERROR_INVALID_HANDLE, ERROR_HANDLE_EOF, neighbours of listed codes, negative values.
    {{0, 1, 4, 6, 38, 9999, 10052, 10062, -1, -2147483647 - 1, 2147483647},
     ErrorKind::Uncategorized},
};

// This includes the final row, where zero, neighbours of listed codes and the int32 extremes must
// all give Uncategorized. Each failure names the code that mapped wrongly.
TEST(ErrorKindTest, WindowsCodesMapByTheTable) {
  for (const auto& row : kWindowsCodes) {
    for (const std::int32_t code : row.codes) {
      EXPECT_EQ(kind_name(windows_error_kind(code)), kind_name(row.kind)) << "code " << code;
    }
  }
}

// The rows use the platform's own errno macros, so the values are those of the C runtime the test
// is built with. The last row requires zero, EIO, EBADF, a large unknown value and a negative one
// to give Uncategorized.
const CodeRow kPosixCodes[] = {
    {{ENOENT}, ErrorKind::NotFound},
    {{EACCES, EPERM}, ErrorKind::PermissionDenied},
    {{EPIPE}, ErrorKind::BrokenPipe},
    {{EEXIST}, ErrorKind::AlreadyExists},
    {{EINTR}, ErrorKind::Interrupted},
    {{EAGAIN}, ErrorKind::WouldBlock},
    {{ENOTDIR}, ErrorKind::NotADirectory},
    {{EISDIR}, ErrorKind::IsADirectory},
    {{ENOTEMPTY}, ErrorKind::DirectoryNotEmpty},
    {{ELOOP}, ErrorKind::FilesystemLoop},
    {{ENAMETOOLONG}, ErrorKind::InvalidFilename},
    {{EROFS}, ErrorKind::ReadOnlyFilesystem},
    {{ENOSPC}, ErrorKind::StorageFull},
#ifdef EDQUOT  // not every C runtime has it
    {{EDQUOT}, ErrorKind::FilesystemQuotaExceeded},
#endif
    {{ENOMEM}, ErrorKind::OutOfMemory},
    {{EINVAL}, ErrorKind::InvalidInput},
    {{EBUSY}, ErrorKind::ResourceBusy},
    {{ETXTBSY}, ErrorKind::ExecutableFileBusy},
    {{EXDEV}, ErrorKind::CrossesDevices},
    {{ESPIPE}, ErrorKind::NotSeekable},
    {{ECONNRESET}, ErrorKind::ConnectionReset},
    {{ETIMEDOUT}, ErrorKind::TimedOut},
    {{ENOSYS}, ErrorKind::Unsupported},
    {{0, EIO, EBADF, 100000, -1}, ErrorKind::Uncategorized},
};

TEST(ErrorKindTest, PosixCodesMapToTheirKinds) {
  for (const auto& row : kPosixCodes) {
    for (const std::int32_t code : row.codes) {
      // Names are compared instead of enum values so that a failure shows both kinds readably,
      // next to the errno that produced it.
      EXPECT_EQ(kind_name(posix_error_kind(code)), kind_name(row.kind)) << "errno " << code;
    }
  }
}

}  // namespace
}  // namespace kiln
