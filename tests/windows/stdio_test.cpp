// The standard streams as raw handles: the test points the process's
// standard handles at pipes of its own (or at nothing) for each case.
#include "platform/stdio.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace kiln {
namespace {

// Points one standard handle at `replacement` while alive.
class StandardHandleSwap {
 public:
  // Saves the current handle before replacing it, so the destructor can put it back for later
  // tests.
  StandardHandleSwap(DWORD which, HANDLE replacement)
      : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which_, replacement);
  }
  // A copy would restore the saved handle a second time, after the original had already done so.
  StandardHandleSwap(const StandardHandleSwap&) = delete;
  StandardHandleSwap& operator=(const StandardHandleSwap&) = delete;
  ~StandardHandleSwap() { ::SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

struct Pipe {
  // Null attributes make both ends non-inheritable; size 0 leaves the buffer size to the system.
  Pipe() { EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0)); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    // Each close sets its handle to null, so ends closed earlier by a test are not closed again
    // here.
    close_read();
    close_write();
  }
  void close_read() {
    if (read != nullptr) ::CloseHandle(read);
    read = nullptr;
  }
  void close_write() {
    if (write != nullptr) ::CloseHandle(write);
    write = nullptr;
  }
  // Reads until ReadFile fails or returns 0 bytes, which happens once the write end is closed;
  // with the write end still open it blocks.
  std::string read_all() {
    std::string text;
    char chunk[256];
    DWORD got = 0;
    while (::ReadFile(read, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    return text;
  }

  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// All 256 byte values in order, so any byte dropped or changed by the stream layer makes the
// comparison fail.
const std::string kEveryByte = [] {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}();

// Views the string's bytes without copying them; the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WindowsStdio, StdinReadsEveryByteThenEndsWhenTheWriterCloses) {
  Pipe pipe;
  DWORD written = 0;
  // The data is written before anything reads it, so all 256 bytes must fit in the pipe's buffer.
  ASSERT_TRUE(::WriteFile(pipe.write, kEveryByte.data(), 256, &written, nullptr));
  // With the write end closed, ReadFile reports the end once the buffer is empty instead of
  // waiting for more.
  pipe.close_write();
  const StandardHandleSwap swap(STD_INPUT_HANDLE, pipe.read);

  std::string got;
  // At 100 bytes the 256-byte input needs several reads (100, 100, 56) before the end.
  std::uint8_t buffer[100];
  for (;;) {
    auto n = read_stdin(buffer);
    ASSERT_TRUE(n.ok()) << to_text(n.error());
    if (*n == 0) break;  // the closed pipe is the end of input, not an error
    got.append(reinterpret_cast<const char*>(buffer), *n);
  }
  EXPECT_EQ(got, kEveryByte);
  // Once the end has been seen, a further read still reports 0 rather than an error.
  EXPECT_EQ(read_stdin(buffer).value(), 0u);
}

TEST(WindowsStdio, MissingStdinIsEndOfInput) {
  // A null standard input handle is treated as an input that is already at its end.
  const StandardHandleSwap swap(STD_INPUT_HANDLE, nullptr);
  std::uint8_t buffer[8];
  EXPECT_EQ(read_stdin(buffer).value(), 0u);
}

TEST(WindowsStdio, StdoutWritesEveryByteUnchanged) {
  Pipe pipe;
  {
    // The swap lives in this block so stdout is restored before the pipe is drained; the swap does
    // not own pipe.write.
    const StandardHandleSwap swap(STD_OUTPUT_HANDLE, pipe.write);
    std::span<const std::uint8_t> rest = bytes_of(kEveryByte);
    while (!rest.empty()) {
      auto n = write_stdout(rest);
      ASSERT_TRUE(n.ok()) << to_text(n.error());
      // write_stdout may accept only part of the span, so the remainder is offered again until
      // nothing is left.
      rest = rest.subspan(*n);
    }
  }
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), kEveryByte);
}

TEST(WindowsStdio, StdoutWithoutReaderIsABrokenPipe) {
  Pipe pipe;
  // With the read end already closed, every write to the other end fails.
  pipe.close_read();
  const StandardHandleSwap swap(STD_OUTPUT_HANDLE, pipe.write);
  auto n = write_stdout(bytes_of("reply"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), ErrorKind::BrokenPipe);
  ASSERT_NE(n.error().os_code(), nullptr);
  // The system reports this either as ERROR_NO_DATA (232) or ERROR_BROKEN_PIPE (109); both map to
  // BrokenPipe.
  EXPECT_TRUE(*n.error().os_code() == 232 || *n.error().os_code() == 109) << *n.error().os_code();
}

TEST(WindowsStdio, StderrTakesWholeLinesOrDropsThemWithoutAHandle) {
  Pipe pipe;
  {
    const StandardHandleSwap swap(STD_ERROR_HANDLE, pipe.write);
    ASSERT_TRUE(write_all_stderr("[pictor-kiln] caf\xC3\xA9\n").ok());
  }
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), "[pictor-kiln] caf\xC3\xA9\n");

  const StandardHandleSwap none(STD_ERROR_HANDLE, nullptr);
  // Without a stderr handle the line is discarded and the call still reports success.
  EXPECT_TRUE(write_all_stderr("dropped\n").ok());
}

TEST(WindowsStdio, StderrWithoutReaderFails) {
  Pipe pipe;
  pipe.close_read();
  const StandardHandleSwap swap(STD_ERROR_HANDLE, pipe.write);
  auto written = write_all_stderr("line\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), ErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace kiln
