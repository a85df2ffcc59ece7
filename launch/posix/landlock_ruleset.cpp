/*
 * Builds the Landlock ruleset in the parent and provides the two calls the child makes with it.
 * landlock_abi reports the kernel's ABI version. make_landlock_ruleset opens a ruleset that
 * handles every file right this ABI knows and adds the allowed paths, each one opened and narrowed
 * to a file's rights when it is no folder. Later the child adds its own /proc entry with
 * landlock_add_path and landlock_proc_rights, then locks itself in with landlock_restrict.
 */
#include "posix/landlock_ruleset.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pictor_kiln::detail {
namespace {

// The kernel's ruleset attribute as of ABI 6; the system's header may be
// older. The size passed tells the kernel which fields are there.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRefer = 1ULL << 13;                   // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;                // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;                // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;               // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;            // ABI 4
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6
// What a rule on a file, not a folder, may grant.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

std::uint64_t handled_fs(int abi) {
  // ABI 1 handles bits 0 to 12, which is 0x1FFF. For ABI 3, refer and truncate join as bits 13 and
  // 14; ABI 4 adds nothing to the file rights.
  std::uint64_t rights = (1ULL << 13) - 1;  // ABI 1: execute ... make_sym
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

struct PathBeneath {
  // Packed to match the kernel's layout for this rule: the 8-byte rights followed directly by the
  // 4-byte descriptor, 12 bytes with no padding.
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

int add_rule(int ruleset, int path_fd, std::uint64_t rights) {
  const PathBeneath rule{rights, path_fd};
  return static_cast<int>(
      ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
}

// Adds `path` with `rights`, narrowed to a file's when it is no folder.
Result<void, std::string> allow(int ruleset, int abi, const std::string& path,
                                std::uint64_t rights) {
  const UniqueFd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!opened.is_open()) return Err{path + ": " + std::strerror(errno)};
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return Err{path + ": " + std::strerror(errno)};
  // Rights are first cut to those the ruleset handles, since the kernel refuses others. A file
  // then keeps only the rights a file can take, so /dev/null, asked for read, read-dir, write and
  // truncate, loses read-dir.
  rights &= handled_fs(abi);
  if (!S_ISDIR(info.st_mode)) rights &= kFileRights;
  if (add_rule(ruleset, opened.get(), rights) != 0) {
    return Err{path + ": landlock_add_rule: " + std::strerror(errno)};
  }
  return Ok{};
}

}  // namespace

int landlock_abi() {
  if (const char* off = std::getenv("KILN_TEST_DISABLE_LANDLOCK");
      off != nullptr && std::string_view(off) == "1") {
    return 0;
  }
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  // Called with the version flag and no attribute, this returns the ABI number; an error, as with
  // no Landlock, counts as 0.
  return abi < 0 ? 0 : static_cast<int>(abi);
}

Result<UniqueFd, std::string> make_landlock_ruleset(int abi, const LandlockPaths& paths) {
  RulesetAttr attr{handled_fs(abi), 0, 0};
  // The size tells the kernel which fields to read: 8 bytes below ABI 4, 16 with the network
  // field, and the full 24 with scoping.
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    // No TCP rule is added: every TCP bind and connect is refused.
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= kLandlockScopeAbi) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset.is_open())
    return Err{std::string("landlock_create_ruleset: ") + std::strerror(errno)};
  const std::uint64_t read = kReadFile | kReadDir;
  for (const std::string& path : paths.read_and_execute) {
    if (auto added = allow(ruleset.get(), abi, path, read | kExecute); !added) {
      return Err{std::move(added).error()};
    }
  }
  for (const std::string& path : paths.read) {
    if (auto added = allow(ruleset.get(), abi, path, read); !added) {
      return Err{std::move(added).error()};
    }
  }
  for (const std::string& path : paths.read_if_present) {
    // A missing optional path is skipped silently, while a missing path in the other lists fails
    // the whole ruleset.
    if (::access(path.c_str(), F_OK) != 0) continue;
    if (auto added = allow(ruleset.get(), abi, path, read); !added) {
      return Err{std::move(added).error()};
    }
  }
  // The null device takes writes: "> /dev/null" is common in what a worker runs.
  if (auto added = allow(ruleset.get(), abi, "/dev/null", read | kWriteFile | kTruncate); !added) {
    return Err{std::move(added).error()};
  }
  if (!paths.private_tmp.empty()) {
    // The private folder gets every right the ABI handles, which makes it the one place the child
    // may write.
    if (auto added = allow(ruleset.get(), abi, paths.private_tmp, handled_fs(abi)); !added) {
      return Err{std::move(added).error()};
    }
  }
  return ruleset;
}

unsigned long long landlock_proc_rights() {
  // Read rights only, for the child's own /proc entry.
  return kReadFile | kReadDir;
}

int landlock_add_path(int ruleset, int path_fd, unsigned long long rights) {
  return add_rule(ruleset, path_fd, rights);
}

int landlock_restrict(int ruleset) {
  // Takes effect for this process and whatever it then execs; the caller must already have set
  // no-new-privileges.
  return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0));
}

}  // namespace pictor_kiln::detail
