/*
 * Maps platform error codes to ErrorKind values through two switch tables with no state: one over
 * Windows system error codes, one over the build platform's errno constants. Several codes can
 * share a kind, but a code can have only one row, since a switch rejects duplicate case values.
 * Any code without a row, negative ones included, yields Uncategorized.
 */
#include "platform/os_error.hpp"

#include <cerrno>

namespace kiln {

// The switches below are tables; they keep one row per line.
// clang-format off

ErrorKind windows_error_kind(std::int32_t code) {
  // Codes are matched as plain numbers, so this table is the same on every build platform; for
  // example, windows_error_kind(10060) reaches the TimedOut row.
  switch (code) {
    case 2: case 3: case 15: case 53: case 67:
      return ErrorKind::NotFound;
    case 5: case 10013:
      return ErrorKind::PermissionDenied;
    case 8: case 14:
      return ErrorKind::OutOfMemory;
    case 17:
      return ErrorKind::CrossesDevices;
    case 19:
      return ErrorKind::ReadOnlyFilesystem;
    case 39: case 112:
      return ErrorKind::StorageFull;
    case 80: case 183:
      return ErrorKind::AlreadyExists;
    case 87: case 10022:
      return ErrorKind::InvalidInput;
    case 109: case 232:
      return ErrorKind::BrokenPipe;
    case 120:
      return ErrorKind::Unsupported;
    // The TimedOut row gathers seventeen codes, the most of any kind here; adding a code that
    // already has a row elsewhere would fail to compile.
    case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910:
    case 7012: case 7040: case 8014: case 8226: case 9705: case 10060: case 13805:
    case 15402: case 15403:
      return ErrorKind::TimedOut;
    case 123: case 161: case 206:
      return ErrorKind::InvalidFilename;
    case 132:
      return ErrorKind::NotSeekable;
    case 145:
      return ErrorKind::DirectoryNotEmpty;
    case 170:
      return ErrorKind::ResourceBusy;
    case 223:
      return ErrorKind::FileTooLarge;
    case 267:
      return ErrorKind::NotADirectory;
    case 336:
      return ErrorKind::IsADirectory;
    case 1131:
      return ErrorKind::Deadlock;
    case 1142:
      return ErrorKind::TooManyLinks;
    case 1231: case 10051:
      return ErrorKind::NetworkUnreachable;
    case 1232: case 10065:
      return ErrorKind::HostUnreachable;
    case 1295: case 10069:
      return ErrorKind::FilesystemQuotaExceeded;
    case 1921:
      return ErrorKind::FilesystemLoop;
    case 10035:
      return ErrorKind::WouldBlock;
    case 10048:
      return ErrorKind::AddrInUse;
    case 10049:
      return ErrorKind::AddrNotAvailable;
    case 10050:
      return ErrorKind::NetworkDown;
    case 10053:
      return ErrorKind::ConnectionAborted;
    case 10054:
      return ErrorKind::ConnectionReset;
    case 10057:
      return ErrorKind::NotConnected;
    case 10061:
      return ErrorKind::ConnectionRefused;
    // An unknown code, such as 0 or a negative value, is reported as Uncategorized rather than
    // refused.
    default:
      return ErrorKind::Uncategorized;
  }
}

// The errno values are those of the build platform; on Windows this table is
// unused (the code there is a system error code).
ErrorKind posix_error_kind(std::int32_t code) {
  // The case labels are errno macros, so the numbers behind them come from the build platform's
  // <cerrno>. For example, EPERM and EACCES both yield PermissionDenied.
  switch (code) {
    case EPERM: case EACCES: return ErrorKind::PermissionDenied;
    case ENOENT: return ErrorKind::NotFound;
    case EINTR: return ErrorKind::Interrupted;
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    // Only EAGAIN is listed for WouldBlock; where EWOULDBLOCK has the same value, that code lands
    // here too.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case EBUSY: return ErrorKind::ResourceBusy;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EXDEV: return ErrorKind::CrossesDevices;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENOSPC: return ErrorKind::StorageFull;
    case ESPIPE: return ErrorKind::NotSeekable;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case EMLINK: return ErrorKind::TooManyLinks;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EDEADLK: return ErrorKind::Deadlock;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENOSYS: return ErrorKind::Unsupported;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINPROGRESS: return ErrorKind::InProgress;
#if defined(ESTALE) && defined(EDQUOT)  // not in the Windows C runtime's list
    // These two rows are compiled only where the platform defines both ESTALE and EDQUOT.
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case EDQUOT: return ErrorKind::FilesystemQuotaExceeded;
#endif
    // Any errno without a row, including 0, gives Uncategorized.
    default: return ErrorKind::Uncategorized;
  }
}

// clang-format on

}  // namespace kiln
