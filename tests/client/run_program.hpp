// Runs a program to its end with pipes on its standard streams: feeds it
// `input`, collects what it writes and how it ended. A program still running
// after `limit` is killed, so a hanging tool fails its test instead of the
// test run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/worker_error.hpp"

namespace client_test {

struct ProgramRun {
  pictor_kiln::ExitStatus status;
  std::string out;
  std::string err;
  bool killed_after_limit = false;
};

ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                       std::string_view input = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace client_test
