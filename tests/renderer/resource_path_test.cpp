// The resource lookup's parts on real directories: the entry beside an
// executable, its canonical name, the lookup's errors and the quoted form.
#include "renderer/resource_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "errors/service_error.hpp"
#include "platform/executable_location.hpp"

namespace {

namespace fs = std::filesystem;
using kiln::canonical_path;
using kiln::path_beside_executable;
using kiln::ResourcePath;

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath resolves links, . and .. against the filesystem, and any failure, such as a missing
  // path, gives an empty string.
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// A fresh directory, removed with its contents afterwards. Its own name is
// canonical, so expected results can be spelled from it.
class ResourceLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "kiln-resource-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside name's own buffer, which is why data() is passed and not
    // a copy.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    // temp_directory_path may itself lie behind a link, so root_ keeps the resolved name and
    // canonical results can be compared against it directly.
    root_ = real_path(name);
  }
  void TearDown() override {
    std::error_code ignored;
    // Permissions are restored first so that remove_all can enter a directory a test has locked
    // with no permissions at all.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    // Errors go into ignored, so a failed cleanup neither throws nor fails the test.
    fs::remove_all(root_, ignored);
  }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(PathBesideExecutable, ReplacesTheFileNameWithTheEntry) {
  EXPECT_EQ(path_beside_executable("/opt/viewer/bin/worker", "GLSL"), "/opt/viewer/bin/GLSL");
  // At the root the parent is / itself, so no second slash appears.
  EXPECT_EQ(path_beside_executable("/worker", "GLSL"), "/GLSL");
  // Quotes and a byte that is not valid UTF-8 pass through unchanged, since only the last
  // component is replaced.
  EXPECT_EQ(path_beside_executable("/opt/it's \xff/worker.bin", "GLSL"), "/opt/it's \xff/GLSL");
}

TEST_F(ResourceLookup, DirectoryOrFileIsFound) {
  fs::create_directory(root() + "/bin");
  fs::create_directory(root() + "/bin/GLSL");
  EXPECT_EQ(canonical_path(root() + "/bin/GLSL").value(), root() + "/bin/GLSL");

  // A regular file is accepted just as well.
  std::ofstream(root() + "/GLSL") << "shaders";
  EXPECT_EQ(canonical_path(root() + "/GLSL").value(), root() + "/GLSL");
}

TEST_F(ResourceLookup, LinksAndDotDotAreResolved) {
  fs::create_directories(root() + "/real/GLSL");
  fs::create_directory_symlink(root() + "/real", root() + "/linked");
  // A relative link target is resolved from the link's own directory, here root, so GLSL leads to
  // root/real/GLSL.
  fs::create_directory_symlink("real/GLSL", root() + "/GLSL");
  fs::create_directory(root() + "/real/sub");

  EXPECT_EQ(canonical_path(root() + "/linked/GLSL").value(), root() + "/real/GLSL");
  EXPECT_EQ(canonical_path(root() + "/GLSL").value(), root() + "/real/GLSL");
  EXPECT_EQ(canonical_path(root() + "/linked/sub/../GLSL").value(), root() + "/real/GLSL");
}

TEST_F(ResourceLookup, MissingEntryIsAnOsError) {
  fs::create_directory(root() + "/bin");
  fs::create_symlink(root() + "/nowhere", root() + "/bin/GLSL");  // dangling
  const std::string not_found =
      R"(IO(Os { code: 2, kind: NotFound, message: "No such file or directory" }))";
  // A missing entry and a link to a missing target both give the same NotFound error, code 2.
  for (const std::string& path : {root() + "/GLSL", root() + "/bin/GLSL"}) {
    auto found = canonical_path(path);
    ASSERT_FALSE(found.ok()) << path;
    EXPECT_EQ(kiln::to_text(kiln::ServiceError::io(found.error())), not_found);
  }
}

TEST_F(ResourceLookup, UnsearchableDirectoryIsPermissionDenied) {
  // Root passes directory permission checks, so the lookup would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(root() + "/locked/GLSL");
  // With no search permission on locked, nothing beneath it can be reached, even though GLSL
  // exists.
  fs::permissions(root() + "/locked", fs::perms::none);
  auto found = canonical_path(root() + "/locked/GLSL");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind(), kiln::ErrorKind::PermissionDenied);
}

TEST_F(ResourceLookup, NonUtf8NameIsFoundButIsNoText) {
  // The byte \xe9 followed by a slash is not a valid UTF-8 sequence, so this is a usable file name
  // but not valid text.
  const std::string directory = root() + "/caf\xe9";
  fs::create_directories(directory + "/GLSL");
  auto found = canonical_path(directory + "/GLSL");
  ASSERT_TRUE(found.ok());
  const ResourcePath path(std::move(found).value());
  EXPECT_EQ(path.native(), directory + "/GLSL");
  // to_utf8 reports the invalid name as absent rather than replacing its bytes.
  EXPECT_EQ(path.to_utf8(), std::nullopt);
  // The quoted form writes the invalid byte as the four characters \xe9, so the log line stays
  // printable.
  EXPECT_EQ(kiln::to_text(path), "\"" + root() + "/caf\\xe9/GLSL\"");
}

TEST(ResourcePath, QuotedFormEscapesForTheLog) {
  struct Case {
    std::string native;
    std::string quoted;
  };
  const Case cases[] = {
      {"/opt/viewer/GLSL", R"("/opt/viewer/GLSL")"},
      {"/opt/it's \"x\"\\y/GLSL", R"("/opt/it\'s \"x\"\\y/GLSL")"},
      {"/opt/tab\there/GLSL", R"("/opt/tab\there/GLSL")"},
      {"/opt/caf\xc3\xa9/GLSL", "\"/opt/caf\xc3\xa9/GLSL\""},
      {"/opt/\xff\x80/GLSL", R"("/opt/\xff\x80/GLSL")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiln::to_text(ResourcePath(c.native)), c.quoted);
    // Among these cases only the one with \xff is invalid UTF-8, so the check keys on that byte.
    EXPECT_EQ(ResourcePath(c.native).to_utf8().has_value(),
              c.native.find('\xff') == std::string::npos);
  }
}

TEST(ResourcePath, NamesTheEntryBesideTheRunningExecutable) {
  // The test executables are built into the worker's directory, where the
  // build also creates the worker's GLSL directory.
  const std::string bin = real_path(KILN_BIN_DIR);
  const std::string self = real_path("/proc/self/exe");
  // Run from anywhere other than the build directory, the test is skipped rather than failed.
  if (fs::path(self).parent_path() != bin) GTEST_SKIP() << "test runs outside " << bin;
  auto found = kiln::resource_path();
  ASSERT_TRUE(found.ok()) << kiln::to_text(found.error());
  EXPECT_EQ(found->native(), bin + "/GLSL");
}

}  // namespace
