// The resource lookup in the real worker on Windows: a copy of the worker
// and qvAPI.dll is started from a scratch folder laid out for each case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows_worker.hpp"

namespace kiln::wintest {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// `path` (ASCII) as the log quotes it, without the quotes: every backslash
// and single quote escaped.
std::string quoted_body(const std::wstring& path) {
  std::string quoted;
  for (const char c : utf8(path)) {
    if (c == '\\' || c == '\'' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::string resource_path_line(const std::wstring& path) {
  return "[pictor-kiln] Resource Path: \"" + quoted_body(path) + "\"";
}

// The final name the system gives the scratch folder's entry `name`: the
// extended-length form of its plain path (the scratch folder holds no link).
std::wstring final_name(const fs::path& directory, const std::wstring& name) {
  return L"\\\\?\\" + (directory / name).wstring();
}

bool is_not_found_line(const std::string& line) {
  // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND, in the system's wording.
  return line.rfind("Error: IO(Os { code: 2, kind: NotFound, message: \"", 0) == 0 ||
         line.rfind("Error: IO(Os { code: 3, kind: NotFound, message: \"", 0) == 0;
}

TEST(WindowsResources, GlslFolderBesideTheWorkerIsLoggedInExtendedForm) {
  // A single quote in the path is escaped in the log line and harmless to
  // the renderer.
  const ScratchDirectory scratch;
  const fs::path directory = scratch.path() / L"it's here";
  WorkerOptions options;
  options.executable = install_worker(directory);
  fs::create_directory(directory / L"GLSL");

  const WorkerExit exit = run_without_input(options);
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  EXPECT_EQ(exit.err_lines(), (Lines{kStarted, resource_path_line(final_name(directory, L"GLSL")),
                                     kWaiting, kEndOfInput}));
  // The form the parent's log shows: "\\?\C:\..." with each backslash doubled.
  ASSERT_EQ(exit.err_lines().size(), 4u);
  EXPECT_EQ(exit.err_lines()[1].rfind(R"([pictor-kiln] Resource Path: "\\\\?\\)", 0), 0u);
}

TEST(WindowsResources, RegularFileNamedGlslIsAccepted) {
  const ScratchDirectory scratch;
  WorkerOptions options;
  options.executable = install_worker(scratch.path());
  std::ofstream(scratch.path() / L"GLSL") << "shaders";

  const WorkerExit exit = run_without_input(options);
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  EXPECT_EQ(exit.err_lines(),
            (Lines{kStarted, resource_path_line(final_name(scratch.path(), L"GLSL")), kWaiting,
                   kEndOfInput}));
}

TEST(WindowsResources, MissingGlslEndsTheWorkerBeforeTheRenderer) {
  // A GLSL in the folder above does not count.
  const ScratchDirectory scratch;
  WorkerOptions options;
  options.executable = install_worker(scratch.path() / L"bin");
  fs::create_directory(scratch.path() / L"GLSL");

  const WorkerExit exit = run_without_input(options);
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, "");
  const Lines lines = exit.err_lines();
  ASSERT_EQ(lines.size(), 2u) << exit.err;
  EXPECT_EQ(lines[0], kStarted);
  EXPECT_TRUE(is_not_found_line(lines[1])) << lines[1];
}

TEST(WindowsResources, ExtendedLengthStartFindsTheSameFolder) {
  const ScratchDirectory scratch;
  WorkerOptions options;
  options.executable = install_worker(scratch.path());
  fs::create_directory(scratch.path() / L"GLSL");
  const WorkerExit plain = run_without_input(options);

  options.started_as = L"\\\\?\\" + options.executable.wstring();
  const WorkerExit extended = run_without_input(options);
  EXPECT_EQ(extended.exit_code, 1u);
  EXPECT_EQ(extended.err, plain.err);
  EXPECT_EQ(extended.err_lines().at(1), resource_path_line(final_name(scratch.path(), L"GLSL")));
}

TEST(WindowsResources, LoneSurrogateInThePathIsLoggedThenFailsRendererCreation) {
  const ScratchDirectory scratch;
  const std::wstring name = std::wstring(L"caf") + wchar_t{0xD800};
  const fs::path directory = scratch.path() / name;
  std::error_code error;
  fs::create_directory(directory, error);
  if (error || !fs::exists(directory / L"..")) GTEST_SKIP() << "this file system refuses the name";
  WorkerOptions options;
  options.executable = install_worker(directory);
  fs::create_directory(directory / L"GLSL");

  const WorkerExit exit = run_without_input(options);
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, "");
  // The unit that is no character is written as its value.
  const std::string logged = "[pictor-kiln] Resource Path: \"" +
                             quoted_body(L"\\\\?\\" + scratch.path().wstring()) +
                             R"(\\caf\u{d800}\\GLSL")";
  EXPECT_EQ(exit.err_lines(), (Lines{kStarted, logged, "Error: ThumbnailEngine(InvalidPath)"}));
}

TEST(WindowsResources, WorkerDoesNotStartWithoutQvApi) {
  // qvAPI.dll is imported at load time: without it the system refuses to
  // start the process (STATUS_DLL_NOT_FOUND), before any of its code runs.
  const ScratchDirectory scratch;
  WorkerOptions options;
  options.executable = install_worker(scratch.path());
  fs::create_directory(scratch.path() / L"GLSL");
  fs::remove(scratch.path() / L"qvAPI.dll");

  const WorkerExit exit = run_without_input(options);
  EXPECT_EQ(exit.exit_code, 0xC0000135u);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err.find("[pictor-kiln]"), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace kiln::wintest
