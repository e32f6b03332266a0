#pragma once
// utils: process helpers: lookup by executable name, elevation, the single-instance mutex,
// GUIDs, the per-process CPU meter and the running module's names.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process/process.h"

namespace utils {

// Every running process whose executable name equals name (ASCII case ignored), opened; those
// that cannot be opened are left out. The handles close when the list goes.
process::ProcessList OpenProcessesByName(std::u16string_view name);

// Id of the first running process whose executable name equals name (ASCII case ignored); 0
// when there is none.
uint32_t FindProcessId(std::u16string_view name);

// Runs a program (Windows-form path) and waits for it, as ShellExecuteAndWait does with wait, but
// the program cannot outlive this process: it is killed the moment the installer ends, even by
// SIGKILL. For the components' setup programs. Its exit code, or the start's Windows error code.
uint32_t RunTiedAndWait(std::u16string_view file, std::u16string_view parameters, std::u16string_view working_folder);

// Whether the process runs elevated (machine.json "elevated" overrides the real answer).
bool IsElevated();

// False here unless machine.json says "windows7": true.
bool IsWindows7();

// The single-instance test on the mutex "Global\<name>": true when another process holds it
// (or another user's holder denies access); otherwise this process takes it, keeps it until it
// ends and gets false.
bool IsAlreadyRunning(std::string_view name);

// A new GUID as 36 upper-case characters in the 8-4-4-4-12 grouping without braces; all zeros
// when no GUID can be made.
std::string NewGuid();

// CPU share of one process in percent of the whole machine, measured between samples at least
// 250 ms apart. Sample may be called from several threads at once: one samples, the others get
// the stored percent.
class CpuUsageMeter {
 public:
  explicit CpuUsageMeter(uint32_t process_id) : process_id_(process_id) {}
  CpuUsageMeter(const CpuUsageMeter&) = delete;
  CpuUsageMeter& operator=(const CpuUsageMeter&) = delete;

  // -1 until a second sample more than 250 ms after the first.
  int16_t Sample();
  uint32_t process_id() const { return process_id_; }

 private:
  uint32_t process_id_;
  uint64_t last_system_kernel_ = 0;
  uint64_t last_system_user_ = 0;
  uint64_t last_process_kernel_ = 0;
  uint64_t last_process_user_ = 0;
  std::atomic<int16_t> percent_{-1};
  uint64_t last_sample_tick_ = 0;  // milliseconds since start-up; 0 = never sampled
  std::atomic<int32_t> reentry_{0};
};

// File name of the running executable (text after its last slash or backslash).
std::u16string GetExeFileName();

// Windows-form folder of the module that holds this code; empty when it cannot be found.
std::u16string GetModuleDir();

}  // namespace utils
