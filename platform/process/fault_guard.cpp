// The SIGBUS guard for memory that another process can shrink (see process.h).
#include <setjmp.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

#include "platform/process/process.h"

namespace process {

namespace {

struct Guard {
  sigjmp_buf env;
};

// The innermost guarded region of this thread (a plain pointer: no TLS constructor runs, so the
// handler may read it).
thread_local Guard* t_guard = nullptr;

struct sigaction g_previous {};

// Runs the handler that was there before ours, or the default action.
void Chain(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // A fault outside every guard: the default action, at once (the fault happens again when this
  // handler returns; a signal that was sent is sent again).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (!info || info->si_code <= 0) ::raise(sig);
}

void OnBus(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  ResumeGuardedFault(sig);
  Chain(sig, info, context);
  errno = saved;
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = &OnBus;
    // SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked, without a mask to restore.
    // SA_ONSTACK: a thread with an alternate stack keeps it for the crash logger behind us.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

}  // namespace

void ResumeGuardedFault(int sig) {
  if (sig != SIGBUS) return;
  Guard* g = t_guard;
  if (!g) return;
  // A handler installed after ours may have SIGBUS blocked while it runs.
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
  siglongjmp(g->env, 1);
}

bool RunGuarded(void (*fn)(void*), void* arg) {
  InstallOnce();
  Guard* const outer = t_guard;
  Guard g;
  // Without saving the signal mask: it is the same when the jump comes back (see InstallOnce).
  if (sigsetjmp(g.env, 0) != 0) {
    t_guard = outer;
    return false;
  }
  t_guard = &g;
  fn(arg);
  t_guard = outer;
  return true;
}

}  // namespace process
