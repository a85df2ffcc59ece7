// Where the resource entry is looked for beside a Windows executable.
#include "platform/windows_path_join.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WindowsPathJoin, AppendsDotDotAndTheNameToTheExecutablePath) {
  struct Case {
    std::wstring executable;
    std::wstring joined;
  };
  const Case cases[] = {
      {L"C:\\Tools\\worker.exe", L"C:\\Tools\\worker.exe\\..\\GLSL"},
      {L"\\\\server\\share\\worker.exe", L"\\\\server\\share\\worker.exe\\..\\GLSL"},
      // No separator is doubled.
      {L"C:\\Tools\\", L"C:\\Tools\\..\\GLSL"},
      // Extended-length paths are taken literally: the file name goes as text.
      {L"\\\\?\\C:\\Tools\\worker.exe", L"\\\\?\\C:\\Tools\\GLSL"},
      {L"\\\\?\\C:\\worker.exe", L"\\\\?\\C:\\GLSL"},
      {L"\\\\?\\UNC\\server\\share\\worker.exe", L"\\\\?\\UNC\\server\\share\\GLSL"},
      {L"\\\\?\\C:\\a..b\\it's.exe", L"\\\\?\\C:\\a..b\\GLSL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiln::windows_path_beside_executable(c.executable, "GLSL"), c.joined);
  }
}

}  // namespace
