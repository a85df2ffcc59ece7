// ChildProcess's members that only hand over to the platform's Native, which
// each platform's child_process_native.hpp defines with the same names.
#include "child_process.hpp"

#ifdef _WIN32
#include "windows/child_process_native.hpp"
#else
#include "posix/child_process_native.hpp"
#endif

namespace pictor_kiln::detail {

ChildProcess::ChildProcess(std::unique_ptr<Native> native,
                           std::vector<std::string> confinement_skipped)
    : native_(std::move(native)), confinement_skipped_(std::move(confinement_skipped)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
  // A DWORD on Windows.
  return static_cast<pid_t>(native_->pid);
}

bool ChildProcess::stdin_open() const {
  return native_->stdin_end.is_open();
}

const std::optional<ExitStatus>& ChildProcess::exit_status() const {
  return native_->status;
}

bool ChildProcess::has_ended() const {
  return native_->has_ended();
}

ExitStatus ChildProcess::kill_and_reap() {
  return native_->kill_and_reap();
}

}  // namespace pictor_kiln::detail
