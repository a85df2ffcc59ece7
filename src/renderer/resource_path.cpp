/*
 * Finds the renderer's resource entry "GLSL" beside the running executable and returns its
 * canonical path, turning a failure of either the executable lookup or the canonicalisation into
 * ServiceError IO; append_text writes that path quoted for the log.
 */
#include "renderer/resource_path.hpp"

#include <string_view>

#include "platform/executable_location.hpp"

namespace kiln {

namespace {

constexpr std::string_view kResourceEntryName = "GLSL";

}  // namespace

Result<ResourcePath, ServiceError> resource_path() {
  auto executable = executable_path();
  if (!executable) return Err(ServiceError::io(std::move(executable).error()));
  const NativePath entry =
      path_beside_executable(std::move(executable).value(), kResourceEntryName);
  auto canonical = canonical_path(entry);
  if (!canonical) return Err(ServiceError::io(std::move(canonical).error()));
  return ResourcePath(std::move(canonical).value());
}

void append_text(TextBuffer& out, const ResourcePath& path) {
  append_quoted_native_path(out, path.native());
}

}  // namespace kiln
