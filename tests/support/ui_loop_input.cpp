#include "support/ui_loop_input.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>

#include <chrono>
#include <filesystem>

#include <X11/Xlib.h>

// LeakSanitizer asks for built-in suppressions at start-up (before main, so plain system calls):
// the toolkit libraries' lifetime allocations, as tests/lsan.supp names them, so a window test
// binary passes under the sanitizers however it is started.
extern "C" const char* __lsan_default_suppressions() {
  static char text[8192];
  const int fd = ::open(KESTRIO_SOURCE_DIR "/tests/lsan.supp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  text[n > 0 ? n : 0] = 0;
  return text;
}

namespace kestrio::test {

using namespace std::chrono_literals;

namespace {

std::string Xdotool() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / "xdotool";
    if (std::filesystem::exists(p)) return p.string();
  }
  return "xdotool";
}

// A round trip: the server's events up to here are queued, then handled.
void HandleWhatArrived() {
  gdk_display_sync(gdk_display_get_default());
  ui::RunPending();
}

}  // namespace

pid_t StartXdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const std::string tool = Xdotool();
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool RunXdotool(const std::vector<std::string>& args) {
  const pid_t pid = StartXdotool(args);
  if (pid < 0) return false;
  int status = -1;
  bool ended = false;
  ui::RunUntil([&] { return ended = ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  if (!ended) ::waitpid(pid, &status, 0);
  HandleWhatArrived();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ClickControl(ui::WindowImplBase& w, ui::Control* c, const std::function<bool()>& arrived) {
  if (!c) return false;
  const ui::Rect r = c->GetPos();
  // The move and the click go out on one connection, so the server handles them in that order.
  const pid_t pid = StartXdotool({"mousemove", "--window", std::to_string(w.GetNativeWindow()),
                                  std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2),
                                  "click", "1"});
  if (pid < 0) return false;
  int status = 0;
  bool ended = false;
  ui::RunUntil([&] {
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return arrived ? arrived() : ended;
  }, 30s);
  if (!ended) ::waitpid(pid, &status, 0);
  HandleWhatArrived();
  return arrived ? arrived() : WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ClickControl(ui::WindowImplBase& w, const std::string& name, const std::function<bool()>& arrived) {
  return ClickControl(w, w.FindControl<ui::Control>(name), arrived);
}

void SendDeleteWindow(ui::NativeWindow w) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XCloseDisplay(d);
}

}  // namespace kestrio::test
