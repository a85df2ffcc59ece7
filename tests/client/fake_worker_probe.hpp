// The fake worker's probe mode (Linux): before it serves as "echo", it tries
// each way out of a confined worker named by its arguments and logs one line
// per attempt, "probe <attempt> allowed" or "probe <attempt> denied <errno>",
// then one line of what /proc/self/status says of its privileges:
// "probe status NoNewPrivs=<n> Seccomp=<n> CapEff=<hex> CapBnd=<hex>".
//
// Arguments, each optional, as key=value:
//   tcp=<port>         connect to 127.0.0.1:<port>
//   abstract=<name>    connect to the abstract UNIX socket <name>
//   read=<file>        open a file for reading
//   write=<folder>     create a file there (and remove it again)
//   sibling=<pid>      kill(pid, 0), then attach to it with ptrace and detach
//   alloc=<bytes>      map that much memory
// and always: read /proc/<parent>/environ, kill(parent, 0), fork a child
// that exits at once, log "probe tmpdir <$TMPDIR>" and create a file there,
// left in place (the one place a confined worker may write: "probe
// tmp-write allowed" is expected there); removed again where TMPDIR is unset
// or /tmp.
#pragma once

#include <string_view>
#include <vector>

namespace client_test {

// Runs the attempts and logs them; `arguments` are argv[2]... .
void run_probe(const std::vector<std::string_view>& arguments);

}  // namespace client_test
