#include "tool/crash_handler.h"

#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>

#include "common/logger.h"
#include "platform/process/process.h"

namespace feedback {

namespace {

// SIGABRT is not listed, so the abort at the end of OnTerminate does not produce a second crash
// line from this handler.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// Linux signal numbers run from 1 to 64, so g_previous can be indexed by the number directly; slot
// 0 stays unused.
constexpr int kMaxSignal = 65;

struct sigaction g_previous[kMaxSignal];
// Taken once at installation, because localtime_r may lock and must not be called in a signal
// handler. A later change of the offset does not show in the crash line.
std::atomic<int64_t> g_utc_offset_s{0};
std::atomic<Logger*> g_logger{nullptr};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_installed{false};

// Big enough for the handler's frame and the kernel's signal frame with every register set.
alignas(64) char g_alt_stack[64 * 1024];

// Appends without allocating; stops quietly at the end of the buffer.
struct Writer {
  char* p;
  char* end;
  // Stays false after the first character that did not fit, which lets FormatCrashLine drop a cut
  // line as a whole.
  bool ok = true;

  void Put(char c) {
    if (p < end) *p++ = c;
    else ok = false;
  }
  void Str(const char* s) {
    while (*s) Put(*s++);
  }
  // Digits come out lowest first and are written back in reverse. 24 places hold the 20 digits of
  // the largest value, and width pads with zeros: 7 with width 2 gives "07".
  void Dec(uint64_t v, int width = 1) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int k = n; k < width; ++k) Put('0');
    while (n > 0) Put(tmp[--n]);
  }
  void Hex(uint64_t v) {
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) Put(tmp[--n]);
  }
};

// Days since 1970-01-01 -> month and day of the proleptic Gregorian calendar.
void MonthDayOfDays(int64_t z, unsigned* month, unsigned* day) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a year. Day 0 of 1970
  // becomes 719468: era 4, day 135080 of the era, year 369, day 306 of that year. Then mp is 10,
  // which gives day 1 and month 10 - 9 = 1, so 1 January.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
}

uintptr_t InstructionAddress(const siginfo_t* info, const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc) return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  if (uc) return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  if (uc) return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  // Used without a register context or on other processors. For a memory fault this is the address
  // that was accessed, not that of the instruction.
  return info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
}

void WriteCrashLine(uint32_t code, uintptr_t address) {
  Logger* logger = g_logger.load();
  // Before installation there is no logger, and the line is dropped without a word.
  if (!logger) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  char buf[320];
  const size_t n = FormatCrashLine(buf, sizeof buf, ms, g_utc_offset_s.load(),
                                   static_cast<uint64_t>(::syscall(SYS_gettid)),
                                   static_cast<uint32_t>(::getpid()), code, address);
  if (n > 0) logger->WriteSignalSafe(buf, n);
}

void OnTerminate() {
  // A terminate call brings no register context, so the return address of this handler stands in
  // for the crash address.
  WriteCrashLine(kExceptionCxx, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  if (g_previous_terminate) g_previous_terminate();
  // A terminate handler must not return; this ends the process if there is no previous handler or
  // it comes back.
  std::abort();
}

}  // namespace

uint32_t ExceptionCodeOfSignal(int sig, int si_code) {
  switch (sig) {
    case SIGSEGV: return kExceptionAccessViolation;
    case SIGBUS: return kExceptionInPageError;
    case SIGILL: return kExceptionIllegalInstruction;
    case SIGTRAP: return kExceptionBreakpoint;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return kExceptionIntDivideByZero;
        case FPE_INTOVF: return kExceptionIntOverflow;
        default: return kExceptionFltInvalid;
      }
    default: return 0;
  }
}

size_t FormatCrashLine(char* buf, size_t cap, int64_t unix_ms, int64_t utc_offset_s, uint64_t thread_id,
                       uint32_t process_id, uint32_t code, uintptr_t address) {
  Writer w{buf, buf + cap};
  int64_t ms_part = unix_ms % 1000;
  int64_t secs = unix_ms / 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms splits into 0 s and
  // -1 ms, which becomes -1 s and 999 ms.
  if (ms_part < 0) {
    ms_part += 1000;
    secs -= 1;
  }
  secs += utc_offset_s;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // The same borrow for days, reached also when a negative offset moves an early time before 1970:
  // -1 s becomes day -1 at 86399 s, which is 31 December, 23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  unsigned month = 0, day = 0;
  MonthDayOfDays(days, &month, &day);
  w.Put('[');
  w.Dec(month, 2);
  w.Put('-');
  w.Dec(day, 2);
  w.Put(' ');
  w.Dec(static_cast<uint64_t>(sod / 3600), 2);
  w.Put(':');
  w.Dec(static_cast<uint64_t>(sod / 60 % 60), 2);
  w.Put(':');
  w.Dec(static_cast<uint64_t>(sod % 60), 2);
  w.Put('.');
  w.Dec(static_cast<uint64_t>(ms_part), 3);
  w.Str("] [");
  w.Dec(thread_id);
  w.Put('.');
  w.Dec(process_id);
  w.Str("][ExceptionHandler]: Crash!!!, exception code: ");
  w.Dec(code);
  w.Str(", exception address: 0x");
  w.Hex(address);
  w.Put('\n');
  return w.ok ? static_cast<size_t>(w.p - buf) : 0;
}

void ExceptionHandler(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // A SIGBUS inside a guarded copy from shared memory is a broken channel, not a crash; this
  // returns only when the fault is not one of those.
  process::ResumeGuardedFault(sig);
  WriteCrashLine(ExceptionCodeOfSignal(sig, info ? info->si_code : 0), InstructionAddress(info, context));
  if (sig > 0 && sig < kMaxSignal) {
    const struct sigaction& prev = g_previous[sig];
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, context);
      errno = saved_errno;
      return;
    }
    if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
      errno = saved_errno;
      return;
    }
    // The default action, for every signal logged here: a trap (int3) has already moved past its
    // instruction, so returning alone would let the process go on. The signal stays blocked
    // while this handler runs, so the one raised here is delivered, with the default action, the
    // moment the handler returns.
    ::sigaction(sig, &prev, nullptr);
    if (prev.sa_handler == SIG_DFL) ::raise(sig);
  }
  errno = saved_errno;
}

void InstallExceptionHandler() {
  // Only the first call goes on. A second would save this very handler as the previous one, and a
  // crash would then call itself without end.
  if (g_installed.exchange(true)) return;
  g_logger.store(&Logger::Instance());
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm)) g_utc_offset_s.store(tm.tm_gmtoff);

  stack_t current{};
  // The handler needs a stack of its own to run after a stack overflow. One that is already set is
  // kept; the setting applies to the calling thread only.
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);
  }
  struct sigaction sa {};
  sa.sa_sigaction = &ExceptionHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Each previous action is saved in the slot of its signal, where ExceptionHandler looks it up to
  // pass the signal on.
  for (int sig : kSignals) ::sigaction(sig, &sa, &g_previous[sig]);
  g_previous_terminate = std::set_terminate(&OnTerminate);
}

}  // namespace feedback
