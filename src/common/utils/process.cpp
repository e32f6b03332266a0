#include "common/utils/process.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/utils/text.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"

namespace utils {

process::ProcessList OpenProcessesByName(std::u16string_view name) {
  return process::OpenProcessesByName(WideToUtf8(name));
}

uint32_t FindProcessId(std::u16string_view name) {
  auto ids = process::FindProcessesByName(WideToUtf8(name));
  return ids.empty() ? 0 : static_cast<uint32_t>(ids.front());
}

uint32_t RunTiedAndWait(std::u16string_view file, std::u16string_view parameters, std::u16string_view working_folder) {
  const process::StartResult r =
      process::StartTiedAndWait(WideToUtf8(file), WideToUtf8(parameters), WideToUtf8(working_folder));
  return r.error != 0 ? r.error : r.exit_code;
}

bool IsElevated() { return process::IsElevated(); }

// The machine fact lives with the probes; a kernel version is never a Windows version.
bool IsWindows7() { return probe::IsWindows7(); }

bool IsAlreadyRunning(std::string_view name) {
  std::string full = "Global\\" + std::string(name);
  auto* m = new process::NamedMutex;
  auto st = m->TryCreate(full);
  if (st == process::NamedMutex::Status::kCreated) {
    // Never released: it is the single-instance lock for the rest of the process.
    static std::mutex mu;
    static auto* held = new std::vector<process::NamedMutex*>;
    std::lock_guard<std::mutex> lk(mu);
    held->push_back(m);
    return false;
  }
  delete m;
  // Any other status counts as not running, though no mutex is then held.
  return st == process::NamedMutex::Status::kAlreadyExists ||
         st == process::NamedMutex::Status::kAccessDenied;
}

std::string NewGuid() {
  process::Guid g;
  process::NewGuid(&g);  // all zeros when it fails
  char buf[40];
  // The first two bytes of data4 form the fourth group and the other six the fifth; 36 characters
  // and the NUL fit in buf.
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2,
                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                g.data4[6], g.data4[7]);
  return buf;
}

int16_t CpuUsageMeter::Sample() {
  // The guard lowers the counter on every return, which balances the fetch_add below even when
  // that call finds another sampler at work.
  struct Exit {
    std::atomic<int32_t>& c;
    ~Exit() { c.fetch_sub(1); }
  } exit{reentry_};
  // Only the caller that raises the counter from 0 goes on, so the plain last_ members are used by
  // one thread at a time.
  if (reentry_.fetch_add(1) != 0) return percent_.load();

  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
  if (now - last_sample_tick_ <= 250) return percent_.load();

  auto sys = process::GetSystemTimes();
  auto proc = process::GetProcessTimes(static_cast<int>(process_id_));
  // A failed reading leaves the old baseline in place, so the next good sample covers the longer
  // span.
  if (!sys || !proc) return percent_.load();

  // The first good sample only stores a baseline, and the percent stays -1.
  if (last_sample_tick_ != 0) {
    const uint64_t sys_delta = (sys->kernel + sys->user) - (last_system_kernel_ + last_system_user_);
    const uint64_t proc_delta = (proc->kernel + proc->user) - (last_process_kernel_ + last_process_user_);
    if (sys_delta != 0) {
      // A process delta of 50 against a system delta of 400 gives 12.5, stored as 12.
      double pct = static_cast<double>(proc_delta) * 100.0 / static_cast<double>(sys_delta);
      if (pct > 32767.0) pct = 32767.0;  // keeps the conversion defined
      percent_.store(static_cast<int16_t>(pct));
    }
  }
  last_system_kernel_ = sys->kernel;
  last_system_user_ = sys->user;
  last_process_kernel_ = proc->kernel;
  last_process_user_ = proc->user;
  last_sample_tick_ = now;
  return percent_.load();
}

std::u16string GetExeFileName() {
  std::string p = process::ExecutablePath().string();
  size_t cut = p.find_last_of("/\\");
  return Utf8ToWide(cut == std::string::npos ? p : p.substr(cut + 1));
}

std::u16string GetModuleDir() {
  // The function's own address identifies the module, which need not be the main executable.
  auto mod = process::ModulePathOf(reinterpret_cast<const void*>(&GetModuleDir));
  if (mod.empty()) return {};
  std::u16string win = sysroot::FromNativeW(mod);
  size_t cut = win.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return {};
  return win.substr(0, cut);
}

}  // namespace utils
