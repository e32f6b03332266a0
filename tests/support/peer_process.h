#pragma once
// A child process for multi-process tests: started from argv with its stdin and stdout on pipes,
// so a test can wait for the lines it prints, tell it to go on, kill it and collect its status.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio::test {

class PeerProcess {
 public:
  // Starts `program` with `args` (argv[1..]). `env` entries "NAME=value" are added to (or replace
  // those of) this process's environment. Throws std::runtime_error when it cannot start.
  PeerProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {});
  ~PeerProcess();  // kills a child that still runs and reaps it
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of the child's stdout without its line break; nullopt on time-out or end.
  std::optional<std::string> ReadLine(int timeout_ms);
  // Reads lines until one equals `line`; false on time-out or end of output.
  bool WaitForLine(std::string_view line, int timeout_ms);
  // Every remaining line until the child closes its stdout (or the time-out passes).
  std::vector<std::string> ReadAll(int timeout_ms);

  bool WriteLine(std::string_view line);
  void CloseStdin();

  void Kill(int sig);
  // Exit code, or 128 + signal number when a signal ended it; nullopt on time-out.
  std::optional<int> Wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace kestrio::test
