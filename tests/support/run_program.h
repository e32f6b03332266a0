#pragma once
// Runs a program to its end from argv (no shell), with a time limit, capturing its output.

#include <filesystem>
#include <string>
#include <vector>

namespace kestrio::test {

struct ProgramResult {
  int exit_code = -1;     // 128 + signal number when it was killed by a signal
  bool timed_out = false; // killed after the time limit
  std::string output;     // stdout and stderr together
};

ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         int timeout_ms = 30000);

}  // namespace kestrio::test
