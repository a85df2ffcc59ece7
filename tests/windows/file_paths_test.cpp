// The resource lookup's system services on Windows: the executable's path,
// final names of entries, and how native paths become text.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "errors/service_error.hpp"
#include "platform/executable_location.hpp"
#include "platform/native_path.hpp"
#include "platform/os_error.hpp"
#include "renderer/renderer_handle.hpp"
#include "renderer/resource_path.hpp"
#include "windows_worker.hpp"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using wintest::ScratchDirectory;

std::wstring extended(const fs::path& path) {
  return L"\\\\?\\" + path.wstring();
}

TEST(WindowsFilePaths, ExecutablePathNamesThisProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path.ok()) << to_text(path.error());
  EXPECT_EQ(fs::path(*path).filename(), L"windows_platform_test.exe");
  EXPECT_TRUE(fs::path(*path).is_absolute());
}

TEST(WindowsFilePaths, FinalNamesAreExtendedWithDotDotResolved) {
  const ScratchDirectory scratch;
  fs::create_directories(scratch.path() / L"bin" / L"GLSL");
  std::ofstream(scratch.path() / L"GLSL") << "shaders";

  // The path the lookup builds: the executable's own name, then "..".
  const NativePath beside =
      path_beside_executable((scratch.path() / L"bin" / L"worker.exe").wstring(), "GLSL");
  EXPECT_EQ(canonical_path(beside).value(), extended(scratch.path() / L"bin" / L"GLSL"));
  // A file serves as well as a folder; an extended-length path stays one.
  EXPECT_EQ(canonical_path(extended(scratch.path() / L"GLSL")).value(),
            extended(scratch.path() / L"GLSL"));
  // Letter case comes from the file system, not from the question.
  EXPECT_EQ(canonical_path((scratch.path() / L"BIN" / L"glsl").wstring()).value(),
            extended(scratch.path() / L"bin" / L"GLSL"));
}

TEST(WindowsFilePaths, MissingEntriesAreNotFound) {
  const ScratchDirectory scratch;
  struct Case {
    fs::path path;
    std::int32_t code;
  };
  for (const Case& c : {Case{scratch.path() / L"GLSL", ERROR_FILE_NOT_FOUND},
                        Case{scratch.path() / L"bin" / L"GLSL", ERROR_PATH_NOT_FOUND}}) {
    auto found = canonical_path(c.path.wstring());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), io_error_from_os(c.code)) << to_text(found.error());
    EXPECT_EQ(found.error().kind(), ErrorKind::NotFound);
  }
}

TEST(WindowsFilePaths, NativePathTextAndQuotedForm) {
  struct Case {
    std::wstring native;
    std::optional<std::string> utf8;
    std::string quoted;
  };
  const Case cases[] = {
      {L"\\\\?\\C:\\Tools\\GLSL", "\\\\?\\C:\\Tools\\GLSL", R"("\\\\?\\C:\\Tools\\GLSL")"},
      {L"\\\\?\\C:\\it's caf\u00e9\\GLSL", "\\\\?\\C:\\it's caf\xC3\xA9\\GLSL",
       "\"\\\\\\\\?\\\\C:\\\\it\\'s caf\xC3\xA9\\\\GLSL\""},
      // Lone surrogates: no text, and their unit's value in the log.
      {std::wstring(L"C:\\a") + wchar_t{0xD800} + L"b", std::nullopt, R"("C:\\a\u{d800}b")"},
      {std::wstring(L"C:\\") + wchar_t{0xDC00}, std::nullopt, R"("C:\\\u{dc00}")"},
      // A valid pair is one character (U+1F600).
      {std::wstring(L"C:\\") + wchar_t{0xD83D} + wchar_t{0xDE00}, "C:\\\xF0\x9F\x98\x80",
       "\"C:\\\\\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_path_to_utf8(c.native), c.utf8) << c.quoted;
    TextBuffer quoted;
    append_quoted_native_path(quoted, c.native);
    EXPECT_EQ(quoted.view(), c.quoted);
  }
}

TEST(WindowsFilePaths, LoneSurrogateOrNulPathFailsRendererCreation) {
  // Windows file names may hold what no text can; the renderer needs text.
  auto lone = RendererHandle::create(ResourcePath(std::wstring(L"\\\\?\\C:\\a") + wchar_t{0xDC00}));
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(to_text(ServiceError::thumbnail_engine(lone.error())), "ThumbnailEngine(InvalidPath)");

  auto nul = RendererHandle::create(ResourcePath(std::wstring(L"abc\0d", 5)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(to_text(nul.error()), "Nul(NulError(3, [97, 98, 99, 0, 100]))");
}

}  // namespace
}  // namespace kiln
