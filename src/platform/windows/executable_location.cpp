#include "platform/executable_location.hpp"

#include <windows.h>

#include <utility>

#include "platform/os_error.hpp"
#include "platform/windows_path_join.hpp"

namespace kiln {

namespace {

class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

}  // namespace

Result<NativePath, IoError> executable_path() {
  // A name that fills the whole buffer has been cut off to fit (the system
  // then reports ERROR_INSUFFICIENT_BUFFER): read it again with more room.
  NativePath buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD room = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), room);
    if (length == 0) return Err(last_os_io_error());
    if (length < room) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

NativePath path_beside_executable(NativePath executable, std::string_view name) {
  return windows_path_beside_executable(std::move(executable), name);
}

Result<NativePath, IoError> canonical_path(const NativePath& path) {
  // No access is asked for, so any entry that exists can be opened; backup
  // semantics allow directories to be opened at all.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Err(last_os_io_error());
  const HandleCloser closer(handle);

  // The final name, with its drive letter and the \\?\ prefix, which stays.
  // When the buffer is too small the call returns the room it needs, the
  // terminator included.
  NativePath buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD room = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), room,
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // The error is read before the handle is closed, which may change it.
    if (length == 0) return Err(last_os_io_error());
    if (length < room) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

}  // namespace kiln
