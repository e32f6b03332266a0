#include "platform/clipboard/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/sysroot.h"

extern char** environ;

namespace clipboard {

namespace {

constexpr auto kTakeLimit = std::chrono::seconds(10);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result SetText(std::string_view text) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return {Status::kNoDisplay, 0};
  std::string program = sysroot::Setting("clipboard_program");
  if (program.empty()) program = "xclip";
  std::vector<std::string> args{program, "-selection", "clipboard"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {Status::kNotStarted, errno};
  int read_end = pipe_fds[0], write_end = pipe_fds[1];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, read_end, 0);
  // The tool stays behind to serve the selection: it must hold none of our pipes or terminals.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so a terminal's signals for this program leave the clipboard alone.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  CloseFd(read_end);
  if (rc != 0) {
    CloseFd(write_end);
    return {Status::kNotStarted, rc};
  }

  // A tool that stops reading (it failed) must not kill us with SIGPIPE: MSG_NOSIGNAL does not
  // apply to pipes, so the signal is blocked on this thread and a pending one is taken back.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool broken = false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(write_end, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    off += static_cast<size_t>(n);
  }
  CloseFd(write_end);
  if (broken) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  // The tool's first process ends once the selection is owned (a helper of its own keeps it).
  const auto limit = std::chrono::steady_clock::now() + kTakeLimit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return {Status::kFailed, -1};
    if (std::chrono::steady_clock::now() >= limit) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {Status::kFailed, -1};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {Status::kOk, 0};
  return {Status::kFailed, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace clipboard
