#pragma once
// The process-wide crash logger: one log line for every fault signal that reaches the process
// ("Crash!!!, exception code: {}, exception address: {}", the code as the Windows exception code
// of the fault, the address that of the faulting instruction), and one for a C++ exception that
// nobody caught. The line is formatted on an alternate signal stack (a stack overflow is logged
// too) without allocating or locking and goes straight into the log file; once the logger has
// ended nothing is written. Afterwards the handler that was there before runs, or the signal's
// default action ends the process: the logger never handles, repairs or ends anything itself.
//
// Install once, from the main thread, after the logger has started. The installing thread gets an
// alternate stack here; every other thread the program starts gets its own through
// process::StartThread (platform/process/thread.h), so a stack overflow on any of them is logged.

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace feedback {

// Windows exception codes the faults are reported with.
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;   // 3221225477
inline constexpr uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kExceptionIntOverflow = 0xC0000095;
inline constexpr uint32_t kExceptionFltInvalid = 0xC0000090;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr uint32_t kExceptionCxx = 0xE06D7363;  // an unhandled C++ exception

// The Windows code of a fault signal and its si_code.
uint32_t ExceptionCodeOfSignal(int sig, int si_code);

// Writes the whole log line (prefix "[MM-DD hh:mm:ss.mmm] [tid.pid][ExceptionHandler]: ", the
// message, a line end) into buf without allocating; returns its length, or 0 when cap is too
// small. `utc_offset_s` turns the Unix time into local time.
size_t FormatCrashLine(char* buf, size_t cap, int64_t unix_ms, int64_t utc_offset_s, uint64_t thread_id,
                       uint32_t process_id, uint32_t code, uintptr_t address);

// The handler: formats the line for this fault and writes it while the logger runs.
void ExceptionHandler(int sig, siginfo_t* info, void* context);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP (with an alternate stack on
// the calling thread) and the terminate handler. A second call does nothing.
void InstallExceptionHandler();

}  // namespace feedback
