#include "posix/seccomp_filter.hpp"

#include <errno.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "launch/unique_fd.hpp"

namespace pictor_kiln::detail {
namespace {

// Calls that reach beyond the worker's own process or into the kernel's
// privileged corners, none of which a renderer needs.
constexpr const char* kRefusedCalls[] = {
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "mount",
    "umount2",
    "pivot_root",
    "unshare",
    "setns",
    "bpf",
    "perf_event_open",
    "kexec_load",
    "kexec_file_load",
    "init_module",
    "finit_module",
    "delete_module",
    "keyctl",
    "add_key",
    "request_key",
    "userfaultfd",
    "personality",
    "reboot",
    "swapon",
    "swapoff",
    "open_by_handle_at",
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
};

std::string failed(const char* step, int code) {
  return std::string(step) + ": " + std::strerror(code);
}

Result<SeccompProgram, std::string> build() {
  const std::unique_ptr<void, void (*)(scmp_filter_ctx)> context(seccomp_init(SCMP_ACT_ALLOW),
                                                                 seccomp_release);
  if (!context) return Err{std::string("seccomp_init failed")};
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  for (const char* name : kRefusedCalls) {
    const int number = seccomp_syscall_resolve_name(name);
    // A call this architecture lacks cannot be made anyway.
    if (number == __NR_SCMP_ERROR) continue;
    if (const int rc = seccomp_rule_add(context.get(), refuse, number, 0); rc != 0) {
      return Err{failed(name, -rc)};
    }
  }
  // Sockets: only local ones, so that no network is reached even where no
  // network namespace could be made. Compared as 64 bits: a domain whose
  // upper bits are set is refused too, whatever its lower ones say.
  const scmp_arg_cmp other_than_unix{0, SCMP_CMP_NE, AF_UNIX, 0};
  if (const int rc =
          seccomp_rule_add_array(context.get(), refuse, SCMP_SYS(socket), 1, &other_than_unix);
      rc != 0) {
    return Err{failed("socket", -rc)};
  }
  // libseccomp writes the program to a descriptor only; a memory file
  // brings it back.
  const UniqueFd memory(::memfd_create("kiln-seccomp", MFD_CLOEXEC));
  if (!memory.is_open()) return Err{failed("memfd_create", errno)};
  if (const int rc = seccomp_export_bpf(context.get(), memory.get()); rc != 0) {
    return Err{failed("seccomp_export_bpf", -rc)};
  }
  const off_t size = ::lseek(memory.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
    return Err{std::string("seccomp_export_bpf wrote no program")};
  }
  SeccompProgram out;
  out.instructions.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
  const ssize_t got =
      ::pread(memory.get(), out.instructions.data(), static_cast<std::size_t>(size), 0);
  if (got != size) return Err{failed("pread", got < 0 ? errno : EIO)};
  return out;
}

}  // namespace

const Result<SeccompProgram, std::string>& seccomp_program() {
  static const Result<SeccompProgram, std::string> program = build();
  return program;
}

}  // namespace pictor_kiln::detail
