// The kinds of I/O error.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiln {

// Stored in one byte; the enumerators take the values 0 (NotFound) to 41 (Uncategorized) in
// declaration order, so inserting one shifts every value after it, and each new one needs a row in
// kind_name.
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  // Also the name kind_name gives any value outside this list.
  Uncategorized,
};

// The kind's name as it appears in error texts ("NotFound", ...).
std::string_view kind_name(ErrorKind kind);

}  // namespace kiln
