// RendererHandle: the service's owner of its one ThumbnailRenderer.
#pragma once

#include <cstddef>

#include "errors/service_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"
#include "renderer/resource_path.hpp"
#include "renderer/thumbnail_renderer.hpp"

namespace kiln {

// Holds the wrapper in its own storage, not behind a pointer. Every wrapper
// announces its construction and its destruction exactly once, so a handle
// cannot be copied, and moving one hands the wrapper over (without a
// constructor or destructor line) and leaves the source empty: an empty
// handle destroys nothing.
class RendererHandle {
 public:
  // Creates the renderer for the resources at `path`, consuming the path.
  // Fails, before anything is constructed, with InvalidPath when the path is
  // not valid Unicode and with Nul when its text holds a NUL byte. A failure
  // inside the wrapper's constructor stops the worker abnormally.
  static Result<RendererHandle, ThumbnailEngineError> create(ResourcePath path);

  RendererHandle(RendererHandle&& other) noexcept;
  RendererHandle& operator=(RendererHandle&&) = delete;
  RendererHandle(const RendererHandle&) = delete;
  RendererHandle& operator=(const RendererHandle&) = delete;
  ~RendererHandle();

  // Passes a request on to the wrapper. Must not be called on a moved-from
  // handle.
  void on_request();

 private:
  explicit RendererHandle(const char* resource_path);

  alignas(ThumbnailRenderer) std::byte storage_[sizeof(ThumbnailRenderer)];
  // The wrapper in storage_, or null once the handle has been moved from.
  ThumbnailRenderer* wrapper_ = nullptr;
};

}  // namespace kiln
