// qvAPI: the thumbnail rendering library.
//
// A renderer is created from a qvRenderCreateOptions record and lives in
// storage its caller provides:
//
//   void* storage = ::operator new(sizeof(qvThumbnailRenderer));
//   qvRenderCreateOptions options;            // library defaults
//   options.shaderDirectory = "/opt/app/GLSL";
//   qvThumbnailRenderer* renderer = new (storage) qvThumbnailRenderer(options);
//   ...
//   delete renderer;                          // also frees `storage`
//
// The constructor copies what it keeps; the record and the texts it points to
// may go away as soon as it returns. A record the library cannot work with
// makes the constructor throw (std::invalid_argument, with a message naming
// the field); the caller then still owns the storage.
//
// Both records have a fixed binary layout, checked below, because programs
// built against one release of the library must run with the next.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(QVAPI_BUILDING)
#define QVAPI_EXPORT __declspec(dllexport)
#else
#define QVAPI_EXPORT __declspec(dllimport)
#endif
#else
#define QVAPI_EXPORT __attribute__((visibility("default")))
#endif

// Values of qvRenderCreateOptions::backend.
enum : std::int32_t {
  qvRenderBackendSoftware = 1,  // CPU rasteriser; needs no shaders
  qvRenderBackendOpenGL = 2,    // GPU; compiles the GLSL sources of shaderDirectory
};

// The layout version a default-constructed record carries.
inline constexpr std::uint32_t qvRenderCreateOptionsVersion = 1;

class QVAPI_EXPORT qvRenderCreateOptions {
 public:
  // Fills every byte, reserved ones included, with the library's defaults.
  qvRenderCreateOptions();

  // NUL-terminated UTF-8 path of the shader resources: a directory of GLSL
  // sources or a single archive file. Required; no default.
  const char* shaderDirectory;
  // qvRenderBackendSoftware (the default) or qvRenderBackendOpenGL.
  std::int32_t backend;
  // 1: report shader compilation and draw diagnostics. 0 (the default): quiet.
  std::uint8_t debugOutput;
  std::uint8_t reserved0[3];  // must be zero
  // Longest edge of a thumbnail in pixels, 16 to 4096. Default 256.
  std::uint32_t thumbnailSize;
  // Decoding threads; 0 (the default) means one per processor, at most 256.
  std::uint32_t workerThreads;
  // 1: keep compiled shader programs for the renderer's lifetime. 0 (the
  // default): compile them for each thumbnail.
  std::uint8_t cacheShaders;
  std::uint8_t reserved1[7];  // must be zero
  // JPEG quality of encoded thumbnails, 1 to 100. Default 90.
  std::uint32_t jpegQuality;
  // Layout version; the default constructor sets qvRenderCreateOptionsVersion.
  std::uint32_t version;
  std::uint32_t reserved2[2];  // must be zero
  // Upper bound of the renderer's memory in bytes; 0 means no bound. Default
  // 256 MiB.
  std::uint64_t memoryBudget;
};

static_assert(sizeof(qvRenderCreateOptions) == 56);
static_assert(offsetof(qvRenderCreateOptions, shaderDirectory) == 0);
static_assert(offsetof(qvRenderCreateOptions, backend) == 8);
static_assert(offsetof(qvRenderCreateOptions, debugOutput) == 12);
static_assert(offsetof(qvRenderCreateOptions, thumbnailSize) == 16);
static_assert(offsetof(qvRenderCreateOptions, workerThreads) == 20);
static_assert(offsetof(qvRenderCreateOptions, cacheShaders) == 24);
static_assert(offsetof(qvRenderCreateOptions, jpegQuality) == 32);
static_assert(offsetof(qvRenderCreateOptions, version) == 36);
static_assert(offsetof(qvRenderCreateOptions, memoryBudget) == 48);

class QVAPI_EXPORT qvThumbnailRenderer {
 public:
  // Constructs the renderer in storage of sizeof(qvThumbnailRenderer) bytes
  // from the global allocation function. Throws std::invalid_argument when
  // `options` cannot work, std::bad_alloc when memory runs out.
  explicit qvThumbnailRenderer(const qvRenderCreateOptions& options);

  // Releases everything the renderer holds. `delete renderer` also returns
  // its storage to the global deallocation function.
  virtual ~qvThumbnailRenderer();

  qvThumbnailRenderer(const qvThumbnailRenderer&) = delete;
  qvThumbnailRenderer& operator=(const qvThumbnailRenderer&) = delete;

  // The options the renderer was created with; shaderDirectory points to the
  // renderer's own copy of the path.
  const qvRenderCreateOptions& createOptions() const noexcept;

 private:
  struct State;
  State& state() noexcept;
  const State& state() const noexcept;

  // The renderer's state lives here, so that the object's size stays fixed
  // from one release to the next.
  alignas(8) unsigned char state_[872];
};

static_assert(sizeof(qvThumbnailRenderer) == 880);
