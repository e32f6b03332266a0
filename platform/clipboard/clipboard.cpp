#include "platform/clipboard/clipboard.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"

namespace clipboard {

namespace {

constexpr auto kTakeLimit = std::chrono::seconds(10);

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

  // A tool that stops reading (it failed) must not kill us with SIGPIPE: MSG_NOSIGNAL does not
  // apply to pipes, so the signal is blocked on this thread and a pending one is taken back.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool broken = false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(child.stdin_fd(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    off += static_cast<size_t>(n);
  }
  child.CloseStdin();
  if (broken) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  // The tool's first process ends once the selection is owned (a helper of its own keeps it);
  // one that has not taken it in time is killed.
  const int code = child.Wait(kTakeLimit).exit_code();
  if (code == 0) return {Status::kOk, 0};
  return {Status::kFailed, code};
}

}  // namespace clipboard
