// The native wrapper: its two lines on standard output, the options it hands
// the library, and what it releases when the library refuses.
#include "renderer/thumbnail_renderer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "allocation_tracker.hpp"
#include "captured_output.hpp"
#include "qvAPI.h"
#include "support/renderer_lines.hpp"

namespace kiln::testing {
namespace {

TEST(ThumbnailRenderer, AnnouncesConstructionAndDestructionOnceEach) {
  StdoutCapture out;
  AllocationTracker tracker(kLibraryRendererSize);
  {
    std::optional<ThumbnailRenderer> renderer;
    renderer.emplace("/opt/viewer/GLSL");
    EXPECT_EQ(out.text(), kConstructorLine);
    EXPECT_EQ(tracker.live(), 1);
    renderer->OnRequest();  // the per-request entry writes nothing
    EXPECT_EQ(out.text(), kConstructorLine);
  }
  EXPECT_EQ(out.text(), std::string(kConstructorLine) + kDestructorLine);
  EXPECT_EQ(tracker.live(), 0);
}

TEST(ThumbnailRenderer, HandsTheLibraryItsOptions) {
  StdoutCapture out;
  AllocationTracker tracker(kLibraryRendererSize);
  std::string path = "/opt/viewer/GLSL";
  const ThumbnailRenderer renderer(path.c_str());
  path.assign(path.size(), 'x');  // the wrapper keeps no reference to the text

  // The library renderer sits in the one block of its size.
  const auto* library_renderer = static_cast<const qvThumbnailRenderer*>(tracker.last());
  ASSERT_NE(library_renderer, nullptr);
  const qvRenderCreateOptions& options = library_renderer->createOptions();
  EXPECT_STREQ(options.shaderDirectory, "/opt/viewer/GLSL");
  EXPECT_EQ(options.backend, 2);
  EXPECT_EQ(options.debugOutput, 0);
  EXPECT_EQ(options.cacheShaders, 1);
  EXPECT_EQ(options.memoryBudget, 0u);
  // Everything else keeps the library's defaults.
  const qvRenderCreateOptions defaults;
  EXPECT_EQ(options.thumbnailSize, defaults.thumbnailSize);
  EXPECT_EQ(options.workerThreads, defaults.workerThreads);
  EXPECT_EQ(options.jpegQuality, defaults.jpegQuality);
  EXPECT_EQ(options.version, defaults.version);
}

TEST(ThumbnailRenderer, RefusedByTheLibraryReleasesItsStorageAndPassesTheErrorOn) {
  StdoutCapture out;
  AllocationTracker tracker(kLibraryRendererSize);
  try {
    const ThumbnailRenderer renderer("");
    ADD_FAILURE() << "constructed";
  } catch (const std::invalid_argument& refusal) {
    EXPECT_STREQ(refusal.what(), "qvThumbnailRenderer: shaderDirectory is empty");
  }
  EXPECT_EQ(out.text(), kConstructorLine);
  EXPECT_EQ(tracker.live(), 0);
}

TEST(ThumbnailRenderer, AllocationFailurePassesOnAfterTheConstructorLine) {
  StdoutCapture out;
  AllocationTracker tracker(kLibraryRendererSize);
  tracker.fail_next();
  EXPECT_THROW(ThumbnailRenderer("/opt/viewer/GLSL"), std::bad_alloc);
  EXPECT_EQ(out.text(), kConstructorLine);
  EXPECT_EQ(tracker.live(), 0);
}

// A line that cannot be written leaves the stream failed and changes nothing
// else: the renderer is built and serves, and a failed stream takes no
// further lines, even once its descriptor could take them again.
TEST(ThumbnailRenderer, FailedLineWriteLeavesTheStreamFailedAndGoesOn) {
  const auto outcome = run_in_child([] {
    std::signal(SIGPIPE, SIG_IGN);
    const int captured = ::dup(STDOUT_FILENO);
    int reader_gone[2];
    ASSERT_EQ(::pipe(reader_gone), 0);
    ::close(reader_gone[0]);
    ::dup2(reader_gone[1], STDOUT_FILENO);
    {
      std::optional<ThumbnailRenderer> renderer;
      renderer.emplace("/opt/viewer/GLSL");
      renderer->OnRequest();
      ::dup2(captured, STDOUT_FILENO);
    }
  });
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace kiln::testing
