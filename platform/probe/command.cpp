// Short tool runs: argv, no shell, one pipe for stdout and stderr, a time limit.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/probe/probe.h"
#include "platform/process/process.h"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

CaptureResult RunCapture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CaptureResult r;
  if (argv.empty() || argv[0].empty()) return r;
  // Nothing else of ours leaks into the tool; its own process group, so that a time-out can end
  // the tool with everything it started.
  process::ChildOptions options;
  options.out = process::ChildStream::Pipe();
  options.err = process::ChildStream::AsStdout();
  options.own_group = true;
  options.close_other_fds = true;
  process::Child child;
  if (process::StartChild(argv, options, &child) != 0) return r;
  r.started = true;
  // Only the tool (and what it starts) holds the writing end now.
  const int rd = child.stdout_fd();

  const auto deadline = Clock::now() + limit;
  bool pipe_open = true;
  process::ChildEnd end;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 50));
    pollfd p[2];
    int np = 0;
    if (child.pidfd() >= 0) p[np++] = pollfd{child.pidfd(), POLLIN, 0};
    if (pipe_open) p[np++] = pollfd{rd, POLLIN, 0};
    if (np > 0) ::poll(p, static_cast<nfds_t>(np), wait_ms);
    else ::usleep(static_cast<useconds_t>(wait_ms) * 1000);

    const std::optional<process::ChildEnd> ended = child.TryWait();
    if (ended) end = *ended;
    if (pipe_open) {
      const DrainEnd drained = Drain(rd, &r.output, kCaptureMaxBytes);
      pipe_open = drained != DrainEnd::kClosed;
      r.cut = drained == DrainEnd::kFull;
    }
    if (ended) break;  // the pipe was drained once more after the end
    // A tool that writes without end is stopped at the cap rather than read to its time limit.
    if (r.cut || Clock::now() >= deadline) {
      r.timed_out = !r.cut;
      end = child.Kill(true);
      if (pipe_open && !r.cut) r.cut = Drain(rd, &r.output, kCaptureMaxBytes) == DrainEnd::kFull;
      break;
    }
  }
  // A status lost to another waiter, or a kill, gives -1.
  r.exit_code = end.exit_code();
  return r;
}

}  // namespace probe
