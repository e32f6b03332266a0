#include "boot/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/logger.h"
#include "wrapper/install_wrapper.h"

namespace stop_signals {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};
std::atomic<int> g_count{0};
std::atomic<bool> g_requested{false};

struct Target {
  std::mutex mu;
  std::weak_ptr<InstallWrapper> front_end;
};
Target& TheTarget() {
  static auto* t = new Target();
  return *t;
}

void OnSignal(int sig) {
  const int saved_errno = errno;
  if (g_count.fetch_add(1) > 0) {
    // The second signal: no more waiting. The default action ends the process as soon as this
    // handler returns (the signal stays blocked until then).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
  } else {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void Watch() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing can arrive any more
  }
  g_requested = true;
  KLOG("stop requested by signal {}", static_cast<int>(byte));
  std::shared_ptr<InstallWrapper> front_end;
  {
    std::lock_guard<std::mutex> lock(TheTarget().mu);
    front_end = TheTarget().front_end.lock();
  }
  if (front_end) front_end->Exit();
}

}  // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      KLOG("stop signals not handled, pipe failed: errno {}", errno);
      return;
    }
    // A full pipe must never block the handler; one byte is all the watcher reads anyway.
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    try {
      std::thread(&Watch).detach();
    } catch (const std::system_error& e) {
      KLOG("stop signals not handled, watcher not started: {}", e.what());
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  });
}

void SetTarget(const std::shared_ptr<InstallWrapper>& front_end) {
  std::lock_guard<std::mutex> lock(TheTarget().mu);
  TheTarget().front_end = front_end;
}

bool Requested() { return g_requested.load(); }

}  // namespace stop_signals
