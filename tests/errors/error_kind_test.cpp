#include "errors/error_kind.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string_view>

#include "platform/os_error.hpp"

namespace kiln {
namespace {

// The names as error texts spell them, in declaration order; a typo in
// kind_name would otherwise only show in some rare error line.
constexpr std::string_view kKindNames[] = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "FilesystemQuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "Other",
    "Uncategorized",
};

TEST(ErrorKindTest, EveryKindHasItsName) {
  constexpr auto kLast = static_cast<std::size_t>(ErrorKind::Uncategorized);
  ASSERT_EQ(kLast + 1, std::size(kKindNames)) << "a kind was added or removed";
  for (std::size_t i = 0; i <= kLast; ++i) {
    EXPECT_EQ(kind_name(static_cast<ErrorKind>(i)), kKindNames[i]) << "kind #" << i;
  }
}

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

TEST(ErrorKindTest, WindowsCodesMapByTheTable) {
  for (const auto& row : kWindowsCodes) {
    for (const std::int32_t code : row.codes) {
      EXPECT_EQ(kind_name(windows_error_kind(code)), kind_name(row.kind)) << "code " << code;
    }
  }
}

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
      EXPECT_EQ(kind_name(posix_error_kind(code)), kind_name(row.kind)) << "errno " << code;
    }
  }
}

}  // namespace
}  // namespace kiln
