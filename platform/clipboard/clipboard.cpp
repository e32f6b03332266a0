#include "platform/clipboard/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"

namespace clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// Writes to the tool's stdin (non-blocking) what it takes before until (now: what fits at once).
// False when the tool stopped reading. A tool that stops reading (it failed) must not kill us with
// SIGPIPE: MSG_NOSIGNAL does not apply to pipes, so the signal is blocked on this thread for the
// writes and a pending one is taken back.
bool WriteText(int fd, std::string_view text, size_t* off, Clock::time_point until) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool broken = false;
  while (*off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + *off, text.size() - *off);
    if (n >= 0) {
      *off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      broken = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
  }
  if (broken) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return !broken;
}

// The rest of the text, then the tool's first process, which ends once the selection is owned (a
// helper of its own keeps it); one that has not taken it in time is killed.
void FinishHandOver(process::Child child, std::string rest, Clock::time_point until) {
  size_t off = 0;
  if (!rest.empty()) WriteText(child.stdin_fd(), rest, &off, until);
  child.CloseStdin();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  child.Wait(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace

Result SetText(std::string_view text) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return {Status::kNoDisplay, 0};
  std::string program = sysroot::Setting("clipboard_program");
  if (program.empty()) program = "xclip";
  // The tool stays behind to serve the selection: it must hold none of our pipes or terminals,
  // and a group of its own keeps a terminal's signals for this program away from it.
  process::ChildOptions options;
  options.in = process::ChildStream::Pipe();
  options.own_group = true;
  process::Child child;
  if (int rc = process::StartChild({program, "-selection", "clipboard"}, options, &child)) {
    return {Status::kNotStarted, rc};
  }
  const auto until = Clock::now() + kTakeLimit;
  // The text (a few lines) fits the pipe at once, so it is the tool's even when this process
  // ends right after; the end of the input follows on the thread with the wait.
  ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
  size_t off = 0;
  const bool taking = WriteText(child.stdin_fd(), text, &off, Clock::now());
  std::string rest(taking ? text.substr(off) : std::string_view());
  if (rest.empty()) child.CloseStdin();
  auto state = std::make_shared<process::Child>(std::move(child));
  try {
    std::thread([state, rest = std::move(rest), until]() mutable {
      FinishHandOver(std::move(*state), std::move(rest), until);
    }).detach();
  } catch (const std::system_error&) {
    state->Kill();
    return {Status::kFailed, -1};
  }
  return {Status::kOk, 0};
}

}  // namespace clipboard
