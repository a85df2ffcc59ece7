// RendererHandle: creation errors, one constructor and one destructor line
// per handle however it is moved, and the abnormal stop when the wrapper
// cannot be constructed.
#include "renderer/renderer_handle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "allocation_tracker.hpp"
#include "captured_output.hpp"
#include "errors/service_error.hpp"
#include "support/renderer_lines.hpp"

namespace kiln::testing {
namespace {

TEST(RendererHandle, CreationFailsBeforeAnythingIsConstructed) {
  struct Case {
    const char* name;
    std::string path;
    const char* text;  // the creation error inside ServiceError
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"stray byte", "/opt/\xff/GLSL", "ThumbnailEngine(InvalidPath)"},
      {"truncated sequence", "/opt/viewer\xc3", "ThumbnailEngine(InvalidPath)"},
      {"overlong slash", "/opt\xc0\xaf/GLSL", "ThumbnailEngine(InvalidPath)"},
      {"encoded surrogate", "/opt/\xed\xa0\x80/GLSL", "ThumbnailEngine(InvalidPath)"},
      {"NUL inside", "abc\0d"s, "ThumbnailEngine(Nul(NulError(3, [97, 98, 99, 0, 100])))"},
      {"NUL first", "\0/GLSL"s, "ThumbnailEngine(Nul(NulError(0, [0, 47, 71, 76, 83, 76])))"},
      {"NUL last", "/a\0"s, "ThumbnailEngine(Nul(NulError(2, [47, 97, 0])))"},
      // The text has to be valid before its bytes are looked at.
      {"NUL and stray byte", "a\0\xff"s, "ThumbnailEngine(InvalidPath)"},
  };
  StdoutCapture out;
  AllocationTracker tracker(kLibraryRendererSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = RendererHandle::create(ResourcePath(c.path));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(to_text(ServiceError::thumbnail_engine(std::move(created).error())), c.text);
  }
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(tracker.live(), 0);
}

TEST(RendererHandle, WritesOneLineEachHoweverItIsMoved) {
  StdoutCapture out;
  AllocationTracker tracker(kLibraryRendererSize);
  {
    auto created = RendererHandle::create(ResourcePath("/opt/viewer/GLSL"));
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(out.text(), kConstructorLine);

    std::optional<RendererHandle> held;
    {
      RendererHandle first = std::move(created).value();
      RendererHandle second = std::move(first);
      held.emplace(std::move(second));
      held->on_request();  // writes nothing
    }
    // The moved-from handles have gone, and the result holds an empty one.
    EXPECT_EQ(out.text(), kConstructorLine);
    EXPECT_EQ(tracker.live(), 1);
    held.reset();
    EXPECT_EQ(out.text(), kConstructorLine + kDestructorLine);
    EXPECT_EQ(tracker.live(), 0);
  }
  EXPECT_EQ(out.text(), kConstructorLine + kDestructorLine);
}

TEST(RendererHandle, FailedWrapperConstructionStopsTheWorker) {
  struct Case {
    const char* name;
    bool fail_allocation;
    const char* path;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"library refuses the path", false, "",
       "renderer construction failed: qvThumbnailRenderer: shaderDirectory is empty\n"},
      {"out of memory", true, "/opt/viewer/GLSL", "renderer construction failed: std::bad_alloc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run_in_child([&c] {
      AllocationTracker tracker(kLibraryRendererSize);
      if (c.fail_allocation) tracker.fail_next();
      auto created = RendererHandle::create(ResourcePath(c.path));
      (void)created;
    });
    EXPECT_EQ(outcome.exit_status, 101);
    // The constructor line, written before the failure, and nothing after it.
    EXPECT_EQ(outcome.out, kConstructorLine);
    EXPECT_NE(outcome.err.find(c.diagnostic), std::string::npos) << outcome.err;
  }
}

}  // namespace
}  // namespace kiln::testing
