/*
 * Runs a child program with stdin and stdout on pipes and talks to it line by line. Output
 * collects in buffer_, from which ReadLine cuts single lines; WaitForLine and ReadAll loop over
 * ReadLine under one deadline and use up the lines they pass. Wait stores the exit status in
 * status_, after which neither Kill nor the destructor signals the pid, as the system may have
 * given it to another process. The state has no lock, so one thread at a time may use an object.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrio::test {

namespace {
using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative time-out as wait forever.
int RemainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}
}  // namespace

PeerProcess::PeerProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int out[2], in[2];
  // Close-on-exec keeps our pipe ends out of this child and others; a stray write end would hold
  // off end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : env) {
      auto eq = add.find('=');
      // Compares whole names up to '=': adding PATH=/x drops PATH=/bin but keeps PATHEXT=1.
      if (entry.substr(0, entry.find('=')) == std::string_view(add).substr(0, eq)) replaced = true;
    }
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& add : env) envs.push_back(add);

  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on descriptors 0 and 1, so these two stay open in the child.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  out_fd_ = out[0];
  in_fd_ = in[1];
  // posix_spawn reports failure by its return value, not through errno.
  if (rc != 0) {
    ::close(out_fd_);
    ::close(in_fd_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(10000);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

std::optional<std::string> PeerProcess::ReadLine(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Looks in the buffer before polling, so lines already read are returned even with a time-out
    // of 0 or after end of file.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool PeerProcess::WaitForLine(std::string_view line, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (auto l = ReadLine(RemainingMs(deadline)))
    if (*l == line) return true;
  return false;
}

std::vector<std::string> PeerProcess::ReadAll(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> lines;
  while (auto l = ReadLine(RemainingMs(deadline))) lines.push_back(std::move(*l));
  return lines;
}

bool PeerProcess::WriteLine(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  return in_fd_ >= 0 && ::write(in_fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

void PeerProcess::CloseStdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

void PeerProcess::Kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> PeerProcess::Wait(int timeout_ms) {
  // A reaped pid must not be waited for again, so the stored status answers later calls.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kestrio::test
