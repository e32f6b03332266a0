#pragma once
// A fixture program run as a child process with its standard input and output on pipes, so that a
// test can read what it prints, hold it alive and end it (closing its input, or with a signal).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrio::test {

class ChildProcess {
 public:
  // Starts program with args (argv[0] is the program path). The child inherits the environment,
  // so it sees the test's system root. pid() is -1 when it could not be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills the child when it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line the child prints (without its line end); nullopt on end of output or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the child still prints until it closes its output.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void CloseStdin();
  void Signal(int sig);
  // Waits for the end of the child; its exit code, or 128 + signal number.
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;   // our end of the child's standard input
  int out_fd_ = -1;  // our end of the child's standard output
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kestrio::test
