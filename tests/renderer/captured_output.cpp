/*
 * Captures standard output and error in unlinked temporary files by redirecting their descriptors.
 * StdoutCapture flushes both std::cout and stdio before it swaps descriptor 1 and again before it
 * restores it, so buffered text lands in the right place. run_in_child forks, redirects both
 * descriptors in the child and turns the way the body ended into the child's exit status, which
 * the parent reads along with both files.
 */
#include "captured_output.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "runtime/abnormal_stop.hpp"

namespace kiln::testing {

namespace {

int temporary_file() {
  char name[] = "/tmp/kiln-renderer-test-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return -1;
  }
  ::unlink(name);
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  off_t offset = 0;
  // pread leaves the shared file offset alone, so later writes still append and each call rereads
  // from byte 0.
  while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace

StdoutCapture::StdoutCapture() {
  std::cout.flush();
  std::fflush(stdout);
  file_ = temporary_file();
  saved_stdout_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved_stdout_, STDOUT_FILENO);
  ::close(saved_stdout_);
  ::close(file_);
}

std::string StdoutCapture::text() const {
  std::cout.flush();
  return read_all(file_);
}

ChildOutcome run_in_child(const std::function<void()>& body) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int out = temporary_file();
  const int err = temporary_file();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    int status = 0;
    try {
      body();
    } catch (const AbnormalStop&) {
      status = kAbnormalStopStatus;
    } catch (...) {
      status = 102;
    }
    std::cout.flush();
    std::_Exit(status);
  }

  ChildOutcome outcome;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "could not run the child";
  } else if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  }
  outcome.out = read_all(out);
  outcome.err = read_all(err);
  ::close(out);
  ::close(err);
  return outcome;
}

}  // namespace kiln::testing
