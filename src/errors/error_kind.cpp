/*
 * Turns each ErrorKind into its name, spelled exactly as the enumerator, for the text forms of
 * errors such as Kind(NotFound).
 */
#include "errors/error_kind.hpp"

namespace kiln {

// The switch below is a table; it keeps one row per line.
// clang-format off

std::string_view kind_name(ErrorKind kind) {
  // The switch has no default case, so a compiler warning for unhandled enumerators can point out
  // a kind added to the enum without a row here.
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::HostUnreachable: return "HostUnreachable";
    case ErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::NetworkDown: return "NetworkDown";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::FilesystemLoop: return "FilesystemLoop";
    case ErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::NotSeekable: return "NotSeekable";
    case ErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case ErrorKind::Deadlock: return "Deadlock";
    case ErrorKind::CrossesDevices: return "CrossesDevices";
    case ErrorKind::TooManyLinks: return "TooManyLinks";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::InProgress: return "InProgress";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value outside the enumerators, such as ErrorKind(200) made by a cast from
  // the underlying byte; such a value gets the last kind's name rather than no text.
  return "Uncategorized";
}

// clang-format on

}  // namespace kiln
