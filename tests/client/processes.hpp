// What a test sees of processes and threads that it did not start through
// ChildProcess itself: the workers that a Worker or a pool runs, and what
// those start in turn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace client_test {

// Whether process `pid` is still running; one that has ended and waits for
// its parent to reap it is not.
bool running(pid_t pid);

// Whether process `pid` has ended within `span`.
bool gone_within(pid_t pid, std::chrono::milliseconds span);

// Whether no process has the id `pid` any more within `span`: on POSIX not
// even a zombie, on Windows not even a process object that a handle keeps.
// (Wine lets go of an ended process's object only some time after its end,
// about half a second, even when no handle is left.)
bool no_trace_within(pid_t pid, std::chrono::milliseconds span);

// Ends this process's child `pid` from outside, as a user's task killer
// would (on Windows with kSuddenDeathExitCode), and waits until it has ended
// without reaping it. False if the system refused.
bool kill_from_outside(pid_t pid);

// Processes whose parent is this process, ended ones not yet reaped included.
std::vector<pid_t> children();

#ifndef _WIN32
// The same for process `parent`.
std::vector<pid_t> children_of(pid_t parent);
#endif

// children() once none is left, or as they are after `patience`: the check
// that nothing was left behind, with room for Wine's half second.
std::vector<pid_t> remaining_children(std::chrono::milliseconds patience);

// Threads of this process.
std::size_t thread_count();

}  // namespace client_test
