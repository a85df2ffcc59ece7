// The resource lookup and renderer creation in the real worker: a copy of the
// worker and its library is started from a scratch directory laid out for
// each case, and its stdout bytes, stderr lines and exit status are checked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/worker_process.hpp"

namespace kiln::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string resource_path_line(const std::string& quoted_path) {
  return "[pictor-kiln] Resource Path: \"" + quoted_path + "\"";
}

// The worker found its resources at `quoted_glsl` (as its log quotes it),
// created the renderer, waited for a request and ended at the end of its input.
void expect_served_from(const WorkerExit& exit, const std::string& quoted_glsl) {
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, kConstructorLine + kDestructorLine);
  EXPECT_EQ(exit.err_lines(),
            (Lines{kStarted, resource_path_line(quoted_glsl), kWaiting, kEndOfInput}));
}

class WorkerResources : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "kiln-worker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = fs::canonical(name).string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string& root() const { return root_; }

  // Copies the worker and the rendering library into `directory`, as they
  // are shipped; returns the worker's path.
  static std::string install_worker(const std::string& directory) {
    fs::create_directories(directory);
    const fs::path worker = fs::path(directory) / fs::path(KILN_WORKER_PATH).filename();
    fs::copy_file(KILN_WORKER_PATH, worker);
    fs::copy_file(KILN_QVAPI_PATH, fs::path(directory) / fs::path(KILN_QVAPI_PATH).filename());
    return worker.string();
  }

  static WorkerExit run_without_input(const std::string& worker) {
    WorkerOptions options;
    options.executable = worker;
    WorkerProcess process(options);
    return process.finish();
  }

 private:
  std::string root_;
};

TEST_F(WorkerResources, GlslDirectoryBesideTheWorkerIsUsed) {
  // A single quote in the path is escaped in the log line and harmless to
  // the renderer.
  const std::string directory = root() + "/it's here";
  const std::string worker = install_worker(directory);
  fs::create_directory(directory + "/GLSL");

  expect_served_from(run_without_input(worker), root() + "/it\\'s here/GLSL");
}

TEST_F(WorkerResources, RegularFileNamedGlslIsAccepted) {
  const std::string worker = install_worker(root() + "/bin");
  std::ofstream(root() + "/bin/GLSL") << "shaders";

  expect_served_from(run_without_input(worker), root() + "/bin/GLSL");
}

TEST_F(WorkerResources, MissingGlslEndsTheWorkerBeforeTheRenderer) {
  // A GLSL elsewhere, in the working directory of the test for instance,
  // does not count, and neither does a link to nowhere.
  const std::string worker = install_worker(root() + "/bin");
  fs::create_directory(root() + "/GLSL");
  for (const bool dangling_link : {false, true}) {
    SCOPED_TRACE(dangling_link ? "dangling link" : "no entry");
    if (dangling_link) fs::create_directory_symlink(root() + "/nowhere", root() + "/bin/GLSL");

    const WorkerExit exit = run_without_input(worker);
    EXPECT_EQ(exit.exit_status, 1);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(
        exit.err_lines(),
        (Lines{
            kStarted,
            R"(Error: IO(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"}));
  }
}

TEST_F(WorkerResources, LinksToTheWorkersDirectoryAreResolved) {
  install_worker(root() + "/real");
  fs::create_directory(root() + "/real/GLSL");
  fs::create_directory_symlink(root() + "/real", root() + "/linked");
  const std::string worker_through_link =
      root() + "/linked/" + fs::path(KILN_WORKER_PATH).filename().string();

  expect_served_from(run_without_input(worker_through_link), root() + "/real/GLSL");
}

TEST_F(WorkerResources, NonUtf8DirectoryIsLoggedThenFailsRendererCreation) {
  const std::string directory = root() + "/caf\xe9";
  const std::string worker = install_worker(directory);
  fs::create_directory(directory + "/GLSL");

  const WorkerExit exit = run_without_input(worker);
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err_lines(), (Lines{kStarted, resource_path_line(root() + "/caf\\xe9/GLSL"),
                                     "Error: ThumbnailEngine(InvalidPath)"}));
}

}  // namespace
}  // namespace kiln::testing
