#include "launch/private_folder.hpp"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace pictor_kiln::detail {

Result<PrivateFolder, int> PrivateFolder::make(const std::string& base) {
  std::string name = base + "/pictor-kiln-XXXXXX";
  std::vector<char> writable(name.begin(), name.end());
  writable.push_back('\0');
  if (::mkdtemp(writable.data()) == nullptr) return Err{errno};
  return PrivateFolder(std::string(writable.data()));
}

void PrivateFolder::remove() {
  if (path_.empty()) return;
  // Depth first, without following links: what the child left is removed,
  // never what a link it made points to.
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) {
        ::remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
  path_.clear();
}

}  // namespace pictor_kiln::detail
