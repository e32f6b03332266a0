#pragma once
// A description of the machine in human-readable form for the diagnosis log: the operating system,
// the processor and base board, memory, the display adapters, the CPU share and private memory of
// a process, the user's performance setting of the engine, and the nine-pair summary.
//
// Free functions that only read; nothing is cached except the per-process CPU meters, a table
// shared by every thread (under its own lock) that lives until the program ends. Failures come
// back as empty or absent values, never as errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/process.h"

namespace env {

struct DisplayAdapterInfo {
  std::u16string name;         // the device's description
  std::u16string driver_date;  // the driver's date, "M-D-YYYY"; empty when unknown
};

using SystemSummary = std::vector<std::pair<std::u16string, std::u16string>>;

// The Windows edition text from the NT version numbers, the native architecture code
// (probe::kArch*) and the registry's DisplayVersion and ReleaseId: "Microsoft Windows " + "10",
// "11" (major 10 from build 22000), "8.1", "8", "7" or "", then " 64位" (x64) or " 32位" (x86),
// then " " and DisplayVersion, else ReleaseId (which may be empty).
std::u16string WindowsOsDisplayName(uint32_t major, uint32_t minor, uint32_t build, uint16_t arch,
                                    std::u16string_view display_version, std::u16string_view release_id);

// This system's name (os-release's PRETTY_NAME, never a kernel number mapped to a Windows name)
// with the bitness suffix of WindowsOsDisplayName.
std::u16string GetOsDisplayName();

// The answer of the system's hardware database to a query for one property, for the two the
// summary asks: ("SELECT * FROM Win32_Processor", "Name") from <proc>/cpuinfo "model name" and
// ("SELECT * FROM Win32_BaseBoard", "Product") from <sys>/class/dmi/id/board_name. No value for
// any other query, or a property the machine does not answer.
std::optional<std::u16string> QueryWmiProperty(std::u16string_view query, std::u16string_view property);

// The display cards the kernel drives, in card order, named from pci.ids.
std::vector<DisplayAdapterInfo> EnumDisplayAdapters();
// The description of every display device, duplicates removed, in ascending byte order (UTF-8).
std::vector<std::string> DisplayDeviceDescriptions();
// name + "(" + driver_date + ")".
std::u16string FormatAdapterEntry(const DisplayAdapterInfo& adapter);

// The process's integer share of the whole machine's CPU time, in percent; 0 for pid 0. The first
// call for a process waits for two measurements (about 300 ms), at most kFirstCpuSampleLimitMs:
// a process that cannot be measured (gone, refused) gives 0.
inline constexpr int kFirstCpuSampleLimitMs = 2000;
double GetProcessCpuUsage(uint32_t pid);

// The process's private memory in KiB (rounded down); 0 when it cannot be read.
uint64_t GetProcessPrivateMemory(const process::ProcessHandle& process);

// HKCU "SOFTWARE\Zanthem\Kestrio\Settings\Common" REG_QWORD "PerformanceMode": 0 "高", 1 "中",
// 2 "低", 3 "自定义"; anything else "".
std::u16string GetPerformanceModeLabel();

// "{}GB（可用）/ {}GB（总内存）" with the available GiB rounded down and the total GiB rounded up;
// "" when the total is 0.
std::u16string FormatMemoryValue(uint64_t available_bytes, uint64_t total_bytes);

// The nine (label, value) pairs, always in this order: 操作系统, CPU型号, 主板, 内存, 显卡型号,
// OpenGL版本, Pindora版本, Pindora路径, 性能配置. Reads the graphics detector's fields as they are
// (the caller waits for its detection first when it needs it).
SystemSummary CollectSystemSummary();

}  // namespace env
