// ThumbnailRenderer: the worker's owner of the rendering library's renderer.
//
// Construction and destruction each announce themselves with one line on
// standard output ("ThumbnailRenderer constructor called" / "... destructor
// called"); the parent reads these lines around the reply packets. This is
// the only class that talks to the rendering library.
#pragma once

class qvThumbnailRenderer;

namespace kiln {

class RendererHandle;

class ThumbnailRenderer {
 public:
  // Creates the library renderer for the shader resources at
  // `resource_path`, NUL-terminated UTF-8 that need only live for the call.
  // Throws std::bad_alloc, or the library's exception when it refuses the
  // path; the constructor line has been written either way.
  explicit ThumbnailRenderer(const char* resource_path);

  ThumbnailRenderer(const ThumbnailRenderer&) = delete;
  ThumbnailRenderer& operator=(const ThumbnailRenderer&) = delete;

  virtual ~ThumbnailRenderer();

  // Called once per request; there is nothing to do for one yet.
  void OnRequest() {}

 private:
  // RendererHandle moves its wrapper by building a new one that takes over
  // `from`'s library renderer, writing no line. `from` then owns nothing and
  // must be abandoned without running its destructor, which would announce a
  // destruction that has not happened.
  friend class RendererHandle;
  struct TakeOver {};
  ThumbnailRenderer(TakeOver, ThumbnailRenderer& from) noexcept;

  qvThumbnailRenderer* renderer;
};

}  // namespace kiln
