#include "platform/stdio.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/os_error.hpp"

namespace kiln {

namespace {

// The process's standard handle, or nullptr when it has none (a parent may
// start the worker without one; GetStdHandle then gives null, or
// INVALID_HANDLE_VALUE when it fails).
HANDLE standard_handle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

DWORD clamp_to_dword(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

bool is_console(HANDLE handle) {
  DWORD mode;
  return ::GetConsoleMode(handle, &mode) != 0;
}

// The longest stretch of `text` of at most `limit` bytes that does not cut
// a UTF-8 sequence in two.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end > 0 ? end : limit);
}

// A console shows UTF-16 text whatever its code page, so log text goes there
// converted (invalid UTF-8 shows as U+FFFD) rather than as raw bytes.
Result<void, IoError> write_all_console(HANDLE console, std::string_view text) {
  constexpr std::size_t kPieceBytes = 16 * 1024;
  std::wstring wide;
  while (!text.empty()) {
    const std::string_view piece = utf8_prefix(text, kPieceBytes);
    text.remove_prefix(piece.size());
    const int size = static_cast<int>(piece.size());
    wide.resize(piece.size());  // never more UTF-16 units than UTF-8 bytes
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, piece.data(), size, wide.data(), size);
    if (units <= 0) return Err(last_os_io_error());
    std::wstring_view rest(wide.data(), static_cast<std::size_t>(units));
    while (!rest.empty()) {
      DWORD written = 0;
      if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(rest.size()), &written,
                           nullptr)) {
        return Err(last_os_io_error());
      }
      if (written == 0) return Err(IoError::of_kind(ErrorKind::WriteZero));
      rest.remove_prefix(written);
    }
  }
  return Ok{};
}

}  // namespace

void prepare_standard_streams() {
  // Standard handles need no repair on Windows: a missing one is simply
  // null, which the functions below handle. Packets bypass the C runtime and
  // go through the raw handles; the C runtime's stdout, where the renderer
  // writes its two lines, stays in text mode so that each line ends in CR LF.
  const int descriptor = ::_fileno(stdout);
  if (descriptor >= 0) ::_setmode(descriptor, _O_TEXT);
}

Result<std::size_t, IoError> read_stdin(std::span<std::uint8_t> into) {
  const HANDLE input = standard_handle(STD_INPUT_HANDLE);
  if (input == nullptr) return std::size_t{0};  // no standard input: at its end
  DWORD read = 0;
  if (!::ReadFile(input, into.data(), clamp_to_dword(into.size()), &read, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer of the pipe has closed it: that is the end of input.
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Err(io_error_from_os(static_cast<std::int32_t>(error)));
  }
  return std::size_t{read};
}

Result<std::size_t, IoError> write_stdout(std::span<const std::uint8_t> bytes) {
  const HANDLE output = standard_handle(STD_OUTPUT_HANDLE);
  // Without a standard output the replies go nowhere, as on a null device.
  if (output == nullptr) return bytes.size();
  DWORD written = 0;
  if (!::WriteFile(output, bytes.data(), clamp_to_dword(bytes.size()), &written, nullptr)) {
    return Err(last_os_io_error());
  }
  return std::size_t{written};
}

Result<void, IoError> write_all_stderr(std::string_view text) {
  const HANDLE error_output = standard_handle(STD_ERROR_HANDLE);
  if (error_output == nullptr) return Ok{};  // no standard error: the text is dropped
  if (is_console(error_output)) return write_all_console(error_output, text);
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(error_output, text.data(), clamp_to_dword(text.size()), &written, nullptr)) {
      return Err(last_os_io_error());
    }
    if (written == 0) return Err(IoError::of_kind(ErrorKind::WriteZero));
    text.remove_prefix(written);
  }
  return Ok{};
}

// Writes to a Windows handle wait for room themselves: pipes have no
// non-blocking mode that a parent would hand over (PIPE_NOWAIT is kept only
// for compatibility with LAN Manager, and is not supported here).
void wait_for_room_on_stdout() {}

}  // namespace kiln
