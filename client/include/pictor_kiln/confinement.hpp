// Confinement: what a worker may reach, set up between fork and exec so that
// it holds for the worker and everything it starts.
//
// A worker parses files nobody vetted; a decoder it runs may be exploited by
// its input. Confined, a worker keeps only what rendering needs (see
// docs/confinement.md for each layer, what it blocks and what it does not):
// - network: a network namespace of its own with no interface but an
//   unconnected loopback (in a new user namespace when this process is not
//   root), and socket() refused for every family but AF_UNIX;
// - filesystem (Landlock): read access to the worker's own folder, the
//   system's library folders, /dev/null, /dev/urandom, its own /proc/<pid>
//   and the folders in `allow_read`; write access to a private temporary
//   folder made for each worker (its TMPDIR), removed once it is reaped;
// - processes (Landlock scopes, kernel ABI 6): no signal to, and no abstract
//   UNIX socket of, a process outside its own domain;
// - capabilities: none, bounding and ambient sets included, even when
//   started by root;
// - system call filter: no new privileges, and ptrace, mount, unshare, bpf,
//   module loading, keyrings, io_uring and the like return EPERM.
//
// Strict (the default once confined): a layer that cannot be applied on this
// system fails the start with StartFailed naming it. Best effort: the worker
// starts with what could be applied, its first log line names what was
// skipped ("kiln-launch: confinement skipped: ..."), and a pool's
// PoolStats::confinement_skipped lists the same names.
//
// Limits apply whether or not the worker is confined, 0 meaning none: POSIX
// resource limits, never above this process's own hard limits, or on Windows
// the job object's (memory and processes only: the others are refused there
// unless in best effort, see docs/windows.md). The layers are Linux's; on
// Windows a strict start is refused, and best effort applies the limits
// alone. See docs/confinement.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pictor_kiln {

struct Confinement {
  enum class Mode {
    Off,         // the worker has its parent's rights
    Strict,      // every layer, or no start
    BestEffort,  // every layer that this system has; the rest is logged and in stats()
  };
  Mode mode = Mode::Off;
  // Folders (or files) the worker may read beneath, such as the roots its
  // requests' inputs live in. Each must exist when a worker starts.
  std::vector<std::string> allow_read;
  // Bytes of address space (RLIMIT_AS; Windows: the job's per-process
  // memory). A worker that dies while one is set says so in its error.
  std::uint64_t memory_limit = 0;
  // Descriptors it may hold (RLIMIT_NOFILE); POSIX only.
  std::uint64_t max_open_files = 0;
  // Largest file it may write (RLIMIT_FSIZE); POSIX only.
  std::uint64_t max_file_size = 0;
  // Processes (RLIMIT_NPROC, Windows: the job's active processes). On Linux
  // it counts threads too, and the processes of the worker's whole user,
  // unless the worker is confined in a user namespace of its own (a non-root
  // parent), where it counts the worker and what it starts. The kernel does
  // not apply it to root: a start by root with it set fails, unless in best
  // effort, which goes without it.
  std::uint64_t max_processes = 0;

  bool confined() const { return mode != Mode::Off; }
  bool limited() const {
    return memory_limit != 0 || max_open_files != 0 || max_file_size != 0 || max_processes != 0;
  }
};

}  // namespace pictor_kiln
