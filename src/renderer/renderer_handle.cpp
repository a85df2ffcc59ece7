#include "renderer/renderer_handle.hpp"

#include <cassert>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/abnormal_stop.hpp"

namespace kiln {

Result<RendererHandle, ThumbnailEngineError> RendererHandle::create(ResourcePath path) {
  // The UTF-8 text is also the NUL-terminated copy the wrapper reads.
  std::optional<std::string> text = path.to_utf8();
  if (!text) return Err(ThumbnailEngineError{InvalidPath{}});
  if (const auto nul = text->find('\0'); nul != std::string::npos) {
    return Err(ThumbnailEngineError{NulError{nul, std::move(*text)}});
  }
  // The text and the path are released on the way out: the library has
  // copied what it keeps.
  return RendererHandle(text->c_str());
}

RendererHandle::RendererHandle(const char* resource_path) {
  try {
    wrapper_ = new (storage_) ThumbnailRenderer(resource_path);
  } catch (const std::exception& failure) {
    stop_abnormally(std::string("renderer construction failed: ") + failure.what());
  } catch (...) {
    stop_abnormally("renderer construction failed: unknown exception");
  }
}

RendererHandle::RendererHandle(RendererHandle&& other) noexcept {
  if (other.wrapper_ != nullptr) {
    wrapper_ = new (storage_) ThumbnailRenderer(ThumbnailRenderer::TakeOver{}, *other.wrapper_);
    // The source's wrapper now owns nothing; it is abandoned, not destroyed.
    other.wrapper_ = nullptr;
  }
}

RendererHandle::~RendererHandle() {
  if (wrapper_ != nullptr) wrapper_->~ThumbnailRenderer();
}

void RendererHandle::on_request() {
  assert(wrapper_ != nullptr);
  wrapper_->OnRequest();
}

}  // namespace kiln
