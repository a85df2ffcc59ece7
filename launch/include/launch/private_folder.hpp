// PrivateFolder: a temporary folder made for one confined child (its TMPDIR,
// the one place it may write), removed with all it holds when its owner is
// done with it: the launched process object keeps it until the child has
// been reaped.
#pragma once

#include <string>
#include <utility>

#include "pictor_kiln/result.hpp"

namespace pictor_kiln::detail {

class PrivateFolder {
 public:
  PrivateFolder() = default;
  // A new folder, readable by its owner only, beneath `base`; the error is
  // mkdtemp's errno.
  static Result<PrivateFolder, int> make(const std::string& base);

  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() { remove(); }

  // Empty for no folder.
  const std::string& path() const { return path_; }
  // Removes the folder and everything beneath it, now.
  void remove();

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace pictor_kiln::detail
