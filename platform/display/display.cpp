#include "platform/display/display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sysroot/sysroot.h"

namespace display {

namespace {

using Clock = std::chrono::steady_clock;

// Exit codes of the probe child.
constexpr int kNothing = 10;
constexpr int kBrokenConnection = 11;
constexpr int kThrew = 12;

// An answer larger than this is no probe's.
constexpr size_t kMaxAnswer = 1u << 20;

// Xlib calls this when the connection breaks, and would end the process after it returns.
int ExitBroken(Display*) { ::_exit(kBrokenConnection); }

// Closes every descriptor above 2 but keep.
void CloseAllBut(int keep) {
  const bool below = keep == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep) - 1, 0u) == 0;
  if (below && ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0u, 0u) == 0) return;
  // Without close_range (kernels before 5.9): the open descriptors as /proc lists them.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    std::vector<int> open;
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != keep && fd != own) open.push_back(fd);
    }
    ::closedir(d);
    for (int fd : open) ::close(fd);
  }
}

[[noreturn]] void RunChild(const std::function<bool(std::string*)>& probe, int out, pid_t parent) {
  // Terminal signals for this program and its stop handlers are not the probe's; neither is the
  // crash handler's log.
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ends with the thread that waits for it (also when that thread's process is killed).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kThrew);
  // Nothing of this process but its answer pipe: another probe's pipe held here would keep that
  // probe from seeing its answer end, and connections or files of the program are not the probe's.
  CloseAllBut(out);
  XSetIOErrorHandler(&ExitBroken);

  std::string answer;
  bool ok = false;
  try {
    ok = probe(&answer);
  } catch (...) {
    ::_exit(kThrew);
  }
  if (ok) {
    size_t off = 0;
    while (off < answer.size()) {
      const ssize_t n = ::write(out, answer.data() + off, answer.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(kThrew);
      off += static_cast<size_t>(n);
    }
  }
  ::_exit(ok ? 0 : kNothing);
}

}  // namespace

const char* Describe(ProbeEnd end) {
  switch (end) {
    case ProbeEnd::kAnswered: return "answered";
    case ProbeEnd::kTimedOut: return "did not answer in time";
    case ProbeEnd::kBroken: return "broke the connection";
    case ProbeEnd::kFailed: return "probe failed";
  }
  return "probe failed";
}

ChildAnswer RunInChild(const std::function<bool(std::string*)>& probe, std::chrono::milliseconds limit) {
  ChildAnswer result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(probe, fds[1], parent);
  }
  ::close(fds[1]);

  const auto deadline = Clock::now() + limit;
  auto left_ms = [&] {
    return static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0, 60'000));
  };
  std::string text;
  bool eof = false, too_long = false;
  while (!eof && !too_long) {
    const int wait = left_ms();
    if (wait <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;  // the deadline is checked at the top
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    too_long = text.size() > kMaxAnswer;
  }
  ::close(fds[0]);

  // The child ends right after its answer; give it the rest of the limit to do so.
  int status = 0;
  bool reaped = false;
  while (eof && !reaped) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped = true;
    else if (r < 0 && errno != EINTR) break;
    else if (left_ms() <= 0) break;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);  // its group, in case the probe started anything
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.end = too_long ? ProbeEnd::kFailed : ProbeEnd::kTimedOut;
    return result;
  }
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        result.end = ProbeEnd::kAnswered;
        result.text = std::move(text);
        return result;
      case kNothing:
        result.end = ProbeEnd::kAnswered;
        return result;
      case kBrokenConnection:
        result.end = ProbeEnd::kBroken;
        return result;
      default:
        break;
    }
  }
  result.end = ProbeEnd::kFailed;
  return result;
}

std::optional<ScreenInfo> PrimaryScreen(ProbeEnd* end) {
  if (end) *end = ProbeEnd::kAnswered;
  const auto machine = sysroot::Machine();
  if (auto it = machine.find("screen"); it != machine.end() && it->is_object()) {
    ScreenInfo s;
    s.width = it->value("width", 0);
    s.height = it->value("height", 0);
    s.dpi_x = it->value("dpi_x", 96.0);
    s.dpi_y = it->value("dpi_y", 96.0);
    return s;
  }
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  const std::string display_name = name;
  const ChildAnswer answer = RunInChild(
      [&display_name](std::string* out) {
        Display* d = XOpenDisplay(display_name.c_str());
        if (!d) return false;
        const int screen = DefaultScreen(d);
        double dpi = 0;
        // Pixels are square: the desktop's font resolution stands for both directions, as the
        // system's logical DPI does.
        if (const char* v = XGetDefault(d, "Xft", "dpi")) dpi = std::atof(v);
        char line[96];
        std::snprintf(line, sizeof line, "%d %d %.17g", DisplayWidth(d, screen), DisplayHeight(d, screen), dpi);
        XCloseDisplay(d);
        *out = line;
        return true;
      },
      kScreenProbeLimit);
  if (end) *end = answer.end;
  if (!answer.text) return std::nullopt;
  ScreenInfo s;
  double dpi = 0;
  if (std::sscanf(answer.text->c_str(), "%d %d %lf", &s.width, &s.height, &dpi) != 3) {
    if (end) *end = ProbeEnd::kFailed;
    return std::nullopt;
  }
  if (dpi > 0) s.dpi_x = s.dpi_y = dpi;
  return s;
}

}  // namespace display
