// Short tool runs: argv, no shell, one pipe for stdout and stderr, a time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/probe/probe.h"

extern char** environ;

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

enum class DrainEnd { kOpen, kClosed, kFull };

// Reads what the pipe holds now, in chunks of at most 1023 bytes, each kept up to its first NUL,
// until `out` holds `cap` bytes. kClosed once the writing ends are all closed; kFull when more is
// waiting past the cap.
DrainEnd Drain(int fd, std::string* out, size_t cap) {
  for (;;) {
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) != 0) return DrainEnd::kClosed;
    if (avail <= 0) {
      // Nothing buffered: tell an open pipe from one whose writers are gone.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) return DrainEnd::kClosed;
      return DrainEnd::kOpen;
    }
    if (out->size() >= cap) return DrainEnd::kFull;
    char buf[1024];
    const size_t want = std::min({static_cast<size_t>(avail), size_t{1023}, cap - out->size()});
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? DrainEnd::kClosed : DrainEnd::kOpen;
    buf[n] = '\0';
    out->append(buf, ::strnlen(buf, static_cast<size_t>(n)));
  }
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

CaptureResult RunCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CaptureResult r;
  if (argv.empty() || argv[0].empty()) return r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  Fd rd(fds[0]), wr(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return r;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  // Nothing else of ours leaks into the tool.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Its own process group, so that a time-out can end the tool with everything it started;
  // default signal handling and an empty mask whatever the caller has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return r;
  r.started = true;
  wr.reset();  // only the tool (and what it starts) holds the writing end now

  Fd pidfd(PidfdOpen(pid));
  const auto deadline = Clock::now() + limit;
  bool pipe_open = true;
  int status = 0;
  bool reaped = false, have_status = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 50));
    pollfd p[2];
    int np = 0;
    if (pidfd.get() >= 0) p[np++] = pollfd{pidfd.get(), POLLIN, 0};
    if (pipe_open) p[np++] = pollfd{rd.get(), POLLIN, 0};
    if (np > 0) ::poll(p, static_cast<nfds_t>(np), wait_ms);
    else ::usleep(static_cast<useconds_t>(wait_ms) * 1000);

    pid_t w;
    do {
      w = ::waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid) reaped = have_status = true;
    else if (w < 0 && errno == ECHILD) reaped = true;  // reaped elsewhere; its status is lost
    if (pipe_open) {
      const DrainEnd end = Drain(rd.get(), &r.output, kCaptureMaxBytes);
      pipe_open = end != DrainEnd::kClosed;
      r.cut = end == DrainEnd::kFull;
    }
    if (reaped) break;  // the pipe was drained once more after the end
    // A tool that writes without end is stopped at the cap rather than read to its time limit.
    if (r.cut || Clock::now() >= deadline) {
      r.timed_out = !r.cut;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      if (pipe_open && !r.cut) r.cut = Drain(rd.get(), &r.output, kCaptureMaxBytes) == DrainEnd::kFull;
      break;
    }
  }
  if (!r.timed_out && have_status && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace probe
