// The stand-in build of the rendering library: it takes and checks its
// options and keeps them, and renders nothing. The worker only creates and
// destroys a renderer, which is all this build has to support faithfully.
#include "qvAPI.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

constexpr std::uint32_t kMinThumbnailSize = 16;
constexpr std::uint32_t kMaxThumbnailSize = 4096;
constexpr std::uint32_t kMaxWorkerThreads = 256;

[[noreturn]] void reject(const char* what) {
  throw std::invalid_argument(std::string("qvThumbnailRenderer: ") + what);
}

bool all_zero(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

void check(const qvRenderCreateOptions& options) {
  if (options.version != qvRenderCreateOptionsVersion) {
    reject("unsupported options version (was the record default-constructed?)");
  }
  if (options.shaderDirectory == nullptr) reject("shaderDirectory is null");
  if (options.shaderDirectory[0] == '\0') reject("shaderDirectory is empty");
  if (options.backend != qvRenderBackendSoftware && options.backend != qvRenderBackendOpenGL) {
    reject("backend is neither qvRenderBackendSoftware nor qvRenderBackendOpenGL");
  }
  if (options.debugOutput > 1) reject("debugOutput is neither 0 nor 1");
  if (options.cacheShaders > 1) reject("cacheShaders is neither 0 nor 1");
  if (options.thumbnailSize < kMinThumbnailSize || options.thumbnailSize > kMaxThumbnailSize) {
    reject("thumbnailSize is outside 16 to 4096");
  }
  if (options.workerThreads > kMaxWorkerThreads) reject("workerThreads is above 256");
  if (options.jpegQuality < 1 || options.jpegQuality > 100) {
    reject("jpegQuality is outside 1 to 100");
  }
  if (!all_zero(options.reserved0, sizeof options.reserved0) ||
      !all_zero(options.reserved1, sizeof options.reserved1) ||
      !all_zero(options.reserved2, sizeof options.reserved2)) {
    reject("a reserved field is not zero");
  }
}

}  // namespace

qvRenderCreateOptions::qvRenderCreateOptions() {
  // Reserved fields are zero, so a later release can give them meanings whose
  // zero is the old behaviour.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  shaderDirectory = nullptr;
  backend = qvRenderBackendSoftware;
  debugOutput = 0;
  thumbnailSize = 256;
  workerThreads = 0;
  cacheShaders = 0;
  jpegQuality = 90;
  version = qvRenderCreateOptionsVersion;
  memoryBudget = std::uint64_t{256} << 20;
}

struct qvThumbnailRenderer::State {
  // Built from a record that has passed check(); `options.shaderDirectory`
  // then points into `shader_directory`, which stays where it is because the
  // state never moves.
  explicit State(const qvRenderCreateOptions& from)
      : options(from), shader_directory(from.shaderDirectory) {
    options.shaderDirectory = shader_directory.c_str();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  qvRenderCreateOptions options;
  std::string shader_directory;
};

qvThumbnailRenderer::qvThumbnailRenderer(const qvRenderCreateOptions& options) {
  static_assert(sizeof(State) <= sizeof state_, "the renderer's state outgrew its storage");
  static_assert(alignof(State) <= alignof(qvThumbnailRenderer));
  check(options);
  new (state_) State(options);
}

qvThumbnailRenderer::~qvThumbnailRenderer() {
  state().~State();
}

const qvRenderCreateOptions& qvThumbnailRenderer::createOptions() const noexcept {
  return state().options;
}

qvThumbnailRenderer::State& qvThumbnailRenderer::state() noexcept {
  return *std::launder(reinterpret_cast<State*>(state_));
}

const qvThumbnailRenderer::State& qvThumbnailRenderer::state() const noexcept {
  return *std::launder(reinterpret_cast<const State*>(state_));
}
