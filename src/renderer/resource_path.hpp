// The resource path: where the renderer's shader resources are, the entry
// "GLSL" beside the worker's own executable, as an absolute canonical path.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "errors/service_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"
#include "platform/native_path.hpp"
#include "text/text_buffer.hpp"

namespace kiln {

// An owned path in the platform's own form. Move-only: the one value the
// lookup produces is handed on, never duplicated.
class ResourcePath {
 public:
  explicit ResourcePath(NativePath native) : native_(std::move(native)) {}
  ResourcePath(ResourcePath&&) noexcept = default;
  ResourcePath& operator=(ResourcePath&&) noexcept = default;
  ResourcePath(const ResourcePath&) = delete;
  ResourcePath& operator=(const ResourcePath&) = delete;

  const NativePath& native() const { return native_; }

  // The path as UTF-8 text, or nothing when it is not valid Unicode.
  std::optional<std::string> to_utf8() const { return native_path_to_utf8(native_); }

 private:
  NativePath native_;
};

// Looks the entry up: the canonical path of "GLSL" in the directory of the
// running executable. A file named GLSL serves as well as a directory. Fails
// with ServiceError IO when the executable's path cannot be had or the entry
// cannot be reached.
Result<ResourcePath, ServiceError> resource_path();

// The quoted form of the path, as the log shows it.
void append_text(TextBuffer& out, const ResourcePath& path);

}  // namespace kiln
