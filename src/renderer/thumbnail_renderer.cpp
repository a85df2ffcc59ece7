#include "renderer/thumbnail_renderer.hpp"

#include <cstdio>
#include <new>
#include <string_view>

#include "pictor_kiln/protocol/packet.hpp"
#include "platform/stdio.hpp"
#include "qvAPI.h"

namespace kiln {

namespace {

// Standard output also carries the reply packets, written straight to the
// descriptor, so each line is flushed before anything else can follow it. A
// failed write marks the stream failed, and a failed stream takes no further
// lines; nothing else comes of it. (The C stream rather than std::cout: the
// lines are the same, and a worker that never touches iostreams is spared
// their start-up.) A stream that the parent made non-blocking is waited on
// first, as the C stream would drop a line that found the pipe full.
void write_line(std::string_view text) {
  if (std::ferror(stdout)) return;
  wait_for_room_on_stdout();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

ThumbnailRenderer::ThumbnailRenderer(const char* resource_path) : renderer(nullptr) {
  write_line(kConstructorLine);

  void* storage = ::operator new(sizeof(qvThumbnailRenderer));
  try {
    qvRenderCreateOptions options;
    options.shaderDirectory = resource_path;
    options.backend = qvRenderBackendOpenGL;
    options.debugOutput = 0;
    options.cacheShaders = 1;
    options.memoryBudget = 0;
    renderer = new (storage) qvThumbnailRenderer(options);
  } catch (...) {
    // A placement new that throws leaves the storage with us.
    ::operator delete(storage);
    throw;
  }
}

ThumbnailRenderer::ThumbnailRenderer(TakeOver, ThumbnailRenderer& from) noexcept
    : renderer(from.renderer) {
  from.renderer = nullptr;
}

ThumbnailRenderer::~ThumbnailRenderer() {
  write_line(kDestructorLine);
  // The library's deleting destructor also frees the storage.
  delete renderer;
}

}  // namespace kiln
