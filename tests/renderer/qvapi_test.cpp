// The rendering library as built here: its records' defaults, what a
// renderer keeps, and the options it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "allocation_tracker.hpp"
#include "qvAPI.h"

namespace {

using kiln::testing::AllocationTracker;

// Places a renderer in storage from the global allocation function, as its
// users do, and frees the storage itself when construction throws.
qvThumbnailRenderer* create_renderer(const qvRenderCreateOptions& options) {
  // The storage comes from the replaced global operator new, so a tracker watching
  // sizeof(qvThumbnailRenderer) counts it, and a plain delete of the renderer frees it through the
  // matching operator delete.
  void* storage = ::operator new(sizeof(qvThumbnailRenderer));
  try {
    return new (storage) qvThumbnailRenderer(options);
  } catch (...) {
    ::operator delete(storage);
    throw;
  }
}

qvRenderCreateOptions valid_options() {
  qvRenderCreateOptions options;
  // A default record has a null shaderDirectory, which the constructor refuses, so a path is
  // filled in.
  options.shaderDirectory = "/opt/viewer/GLSL";
  return options;
}

TEST(RenderCreateOptions, DefaultConstructionFillsEveryByte) {
  // Storage full of a pattern shows any byte the constructor leaves alone.
  alignas(qvRenderCreateOptions) unsigned char storage[sizeof(qvRenderCreateOptions)];
  // Any byte the constructor skips keeps 0xA5 and fails the zero checks below.
  std::memset(storage, 0xA5, sizeof storage);
  const auto* options = new (storage) qvRenderCreateOptions;

  EXPECT_EQ(options->shaderDirectory, nullptr);
  EXPECT_EQ(options->backend, qvRenderBackendSoftware);
  EXPECT_EQ(options->debugOutput, 0);
  EXPECT_EQ(options->thumbnailSize, 256u);
  EXPECT_EQ(options->workerThreads, 0u);
  EXPECT_EQ(options->cacheShaders, 0);
  EXPECT_EQ(options->jpegQuality, 90u);
  EXPECT_EQ(options->version, qvRenderCreateOptionsVersion);
  // 256 << 20 is 256 MiB, that is 268435456 bytes.
  EXPECT_EQ(options->memoryBudget, std::uint64_t{256} << 20);
  // Reserved fields and padding alike.
  for (const std::size_t offset :
       {13u, 14u, 15u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 40u, 41u, 42u, 43u, 44u, 45u, 46u, 47u}) {
    EXPECT_EQ(storage[offset], 0) << "byte " << offset;
  }
}

TEST(ThumbnailRendererLibrary, KeepsItsOwnCopyOfTheOptions) {
  auto path = std::make_unique<std::string>("/opt/viewer/GLSL");
  qvRenderCreateOptions options;
  options.shaderDirectory = path->c_str();
  options.backend = qvRenderBackendOpenGL;
  options.cacheShaders = 1;
  options.memoryBudget = 0;
  qvThumbnailRenderer* renderer = create_renderer(options);

  // The caller's text and record go away once the constructor has returned.
  path.reset();
  // Assigning a fresh default record resets shaderDirectory in the caller's copy, so only the
  // renderer's own copy can still hold the path.
  options = qvRenderCreateOptions();

  const qvRenderCreateOptions& kept = renderer->createOptions();
  // The string was destroyed above, so this check depends on the renderer holding its own copy of
  // the characters and not just the pointer.
  EXPECT_STREQ(kept.shaderDirectory, "/opt/viewer/GLSL");
  EXPECT_EQ(kept.backend, qvRenderBackendOpenGL);
  EXPECT_EQ(kept.cacheShaders, 1);
  EXPECT_EQ(kept.memoryBudget, 0u);
  EXPECT_EQ(kept.jpegQuality, 90u);
  delete renderer;
}

TEST(ThumbnailRendererLibrary, DeleteFreesTheCallersStorage) {
  // live() counts every block of this size, so the expected 1 assumes that constructing the
  // renderer allocates no other block of exactly sizeof(qvThumbnailRenderer) bytes.
  AllocationTracker tracker(sizeof(qvThumbnailRenderer));
  qvThumbnailRenderer* renderer = create_renderer(valid_options());
  EXPECT_EQ(tracker.live(), 1);
  // Shows that the block counted is the one create_renderer placed the renderer in.
  EXPECT_EQ(tracker.last(), renderer);
  // delete runs the destructor and then the replaced operator delete, which reads the size from
  // the block header and so brings live back to 0.
  delete renderer;
  EXPECT_EQ(tracker.live(), 0);
}

TEST(ThumbnailRendererLibrary, RefusesOptionsItCannotWorkWith) {
  struct Case {
    const char* name;
    // Each case changes one field of an otherwise valid record, so each refusal is tested on its
    // own.
    void (*spoil)(qvRenderCreateOptions&);
    const char* message;
  };
  const Case cases[] = {
      {"null path", [](qvRenderCreateOptions& o) { o.shaderDirectory = nullptr; },
       "qvThumbnailRenderer: shaderDirectory is null"},
      {"empty path", [](qvRenderCreateOptions& o) { o.shaderDirectory = ""; },
       "qvThumbnailRenderer: shaderDirectory is empty"},
      {"unknown backend", [](qvRenderCreateOptions& o) { o.backend = 3; },
       "qvThumbnailRenderer: backend is neither qvRenderBackendSoftware nor qvRenderBackendOpenGL"},
      {"debugOutput 2", [](qvRenderCreateOptions& o) { o.debugOutput = 2; },
       "qvThumbnailRenderer: debugOutput is neither 0 nor 1"},
      {"cacheShaders 255", [](qvRenderCreateOptions& o) { o.cacheShaders = 255; },
       "qvThumbnailRenderer: cacheShaders is neither 0 nor 1"},
      {"thumbnail too small", [](qvRenderCreateOptions& o) { o.thumbnailSize = 15; },
       "qvThumbnailRenderer: thumbnailSize is outside 16 to 4096"},
      {"thumbnail too large", [](qvRenderCreateOptions& o) { o.thumbnailSize = 4097; },
       "qvThumbnailRenderer: thumbnailSize is outside 16 to 4096"},
      {"too many threads", [](qvRenderCreateOptions& o) { o.workerThreads = 257; },
       "qvThumbnailRenderer: workerThreads is above 256"},
      {"quality 0", [](qvRenderCreateOptions& o) { o.jpegQuality = 0; },
       "qvThumbnailRenderer: jpegQuality is outside 1 to 100"},
      {"reserved byte", [](qvRenderCreateOptions& o) { o.reserved1[6] = 1; },
       "qvThumbnailRenderer: a reserved field is not zero"},
      {"not default-constructed", [](qvRenderCreateOptions& o) { o.version = 0; },
       "qvThumbnailRenderer: unsupported options version (was the record default-constructed?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvRenderCreateOptions options = valid_options();
    c.spoil(options);
    try {
      // If the options are accepted, the renderer is deleted at once so that nothing leaks before
      // the failure is recorded.
      delete create_renderer(options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_STREQ(refusal.what(), c.message);
    }
  }
}

}  // namespace
