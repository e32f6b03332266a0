/*
 * Gathers the facts a person reads about the machine, plus CPU and memory figures of single
 * processes. CollectSystemSummary is the meeting point: it calls the other queries in a fixed
 * order and stores label and text pairs, where a fact that cannot be had becomes an empty text and
 * its row stays. Processor and board names are read from the host's proc and sys trees behind a
 * WMI-style query. CPU usage needs state between calls, so one meter per process id is kept in a
 * table that lives until exit.
 */
#include "env/system_info.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/graphic_info_detector.h"
#include "platform/graphics/graphics.h"
#include "platform/probe/probe.h"

namespace env {

namespace {

// At most `cap` bytes of a small text file; nullopt when it cannot be opened.
std::optional<std::string> ReadText(const std::filesystem::path& p, size_t cap = 1 << 20) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads up to the cap instead of asking for the file size, because files under proc report a
  // size of 0. A short read sets the stream's fail state, but gcount still holds the bytes
  // received, so a 300-byte file ends as 300 bytes.
  std::string out(cap, '\0');
  in.read(out.data(), static_cast<std::streamsize>(cap));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Takes the first "model name" line, as the file repeats it for each logical processor: "model
// name : Foo CPU" gives "Foo CPU". Without such a line the answer is nullopt.
std::optional<std::string> CpuModelName(const probe::HostRoots& roots) {
  auto text = ReadText(roots.proc / "cpuinfo", 4 << 20);
  if (!text) return std::nullopt;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t eol = text->find('\n', pos);
    // A last line without a newline ends at the text's end; pos then passes the size and the loop
    // stops.
    if (eol == std::string::npos) eol = text->size();
    std::string_view line(text->data() + pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("model name", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return Trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::string> BoardName(const probe::HostRoots& roots) {
  auto text = ReadText(roots.sys / "class" / "dmi" / "id" / "board_name", 4096);
  if (!text) return std::nullopt;
  return Trim(*text);
}

std::u16string DriverDate(const graphics::DisplayCard& card) {
  if (!card.driver_file_time) return {};
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before to_time_t.
  const auto sys = std::chrono::file_clock::to_sys(*card.driver_file_time);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  // UTC keeps the date independent of the machine's time zone, and the _r form uses no shared
  // buffer.
  if (!::gmtime_r(&t, &tm)) return {};
  // Months count from 0 and years from 1900 in tm, so 5 March 2024 (2, 5, 124) gives "3-5-2024",
  // without leading zeros.
  return utils::Utf8ToWide(fmt::format("{}-{}-{}", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900));
}

// The mutex guards the map, not the sampling. Meters are held by pointer, so their addresses stay
// the same while the map grows.
struct MeterTable {
  std::mutex mu;
  std::map<uint32_t, std::unique_ptr<utils::CpuUsageMeter>> meters;
};

// Never destroyed: diagnosis threads may still ask while the program exits.
MeterTable& Meters() {
  static MeterTable* table = new MeterTable;
  return *table;
}

}  // namespace

std::u16string WindowsOsDisplayName(uint32_t major, uint32_t minor, uint32_t build, uint16_t arch,
                                    std::u16string_view display_version, std::u16string_view release_id) {
  std::u16string name;
  if (major == 10) {
    // Windows 11 still reports major version 10, so the build decides: 22631 gives 11, 19045 gives
    // 10.
    name = (build & 0xFFFFu) >= 22000 ? u"11" : u"10";
  } else if (major == 6) {
    if (minor == 3) name = u"8.1";
    else if (minor == 2) name = u"8";
    else if (minor == 1) name = u"7";
  }
  std::u16string text = u"Microsoft Windows " + name;
  if (arch == probe::kArchX64) text += u" 64位";
  else if (arch == probe::kArchX86) text += u" 32位";
  text += u" ";
  // The release id stands in only when the display version is empty. Version 10, build 22631, x64
  // and "23H2" give "Microsoft Windows 11 64位 23H2".
  text += display_version.empty() ? release_id : display_version;
  return text;
}

std::u16string GetOsDisplayName() {
  std::u16string text = utils::Utf8ToWide(probe::OsDisplayName());
  const uint16_t arch = probe::NativeArchitecture();
  if (arch == probe::kArchX64) text += u" 64位";
  else if (arch == probe::kArchX86) text += u" 32位";
  return text;
}

// No query language is parsed: only these two pairs of query and property, matched exactly and
// with case, have an answer. Any other text gives nullopt, so callers must keep the spelling.
std::optional<std::u16string> QueryWmiProperty(std::u16string_view query, std::u16string_view property) {
  const probe::HostRoots roots = probe::CurrentRoots();
  std::optional<std::string> value;
  if (query == u"SELECT * FROM Win32_Processor" && property == u"Name") value = CpuModelName(roots);
  else if (query == u"SELECT * FROM Win32_BaseBoard" && property == u"Product") value = BoardName(roots);
  if (!value) return std::nullopt;
  return utils::Utf8ToWide(*value);
}

std::vector<DisplayAdapterInfo> EnumDisplayAdapters() {
  std::vector<DisplayAdapterInfo> out;
  for (const graphics::DisplayCard& card : graphics::ListDisplayCards())
    out.push_back({utils::Utf8ToWide(graphics::CardName(card)), DriverDate(card)});
  return out;
}

std::vector<std::string> DisplayDeviceDescriptions() {
  std::vector<std::string> out;
  for (const graphics::DisplayCard& card : graphics::ListDisplayCards()) out.push_back(graphics::CardName(card));
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring duplicates, so the sort above must come first. Two equal
  // cards become one entry here, while EnumDisplayAdapters keeps both.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A card without a driver date still gets its brackets, as in "Card()".
std::u16string FormatAdapterEntry(const DisplayAdapterInfo& adapter) {
  return adapter.name + u"(" + adapter.driver_date + u")";
}

double GetProcessCpuUsage(uint32_t pid) {
  if (pid == 0) return 0;
  MeterTable& table = Meters();
  utils::CpuUsageMeter* meter = nullptr;
  bool fresh = false;
  {
    // Covers lookup and creation only. Sampling and the first wait run outside it, so a slow first
    // measurement does not hold up callers asking about other processes.
    std::lock_guard<std::mutex> lk(table.mu);
    auto& slot = table.meters[pid];
    if (!slot) {
      slot = std::make_unique<utils::CpuUsageMeter>(pid);
      fresh = true;
    }
    meter = slot.get();  // meters are never removed, so the pointer stays good
  }
  int16_t value = meter->Sample();
  if (fresh) {
    // A process that cannot be measured would keep the meter at -1 for ever: the wait is bounded.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstCpuSampleLimitMs);
    // Only the call that created the meter waits, trying again every 100 ms until a value comes or
    // the limit passes. A later call takes one sample and returns.
    while (value == -1 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      value = meter->Sample();
    }
  }
  // A negative sample becomes 0.0, so a process that cannot be measured looks the same as an idle
  // one.
  return value < 0 ? 0.0 : static_cast<double>(value);
}

uint64_t GetProcessPrivateMemory(const process::ProcessHandle& process) {
  if (!process.valid()) return 0;
  // Converts bytes to whole KiB, rounding down: 10,000 bytes give 9. A failed query gives 0, like
  // an invalid handle.
  return process::GetPrivateMemoryBytes(process.pid()).value_or(0) / 1024;
}

std::u16string GetPerformanceModeLabel() {
  auto v = utils::RegReadQword(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio\\Settings\\Common", u"PerformanceMode");
  // A setting that was never stored and a number outside 0 to 3 both give an empty label.
  if (!v) return {};
  switch (*v) {
    case 0: return u"高";
    case 1: return u"中";
    case 2: return u"低";
    case 3: return u"自定义";
    default: return {};
  }
}

std::u16string FormatMemoryValue(uint64_t available_bytes, uint64_t total_bytes) {
  if (total_bytes == 0) return {};
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const uint64_t available = available_bytes / kGiB;
  // The total is rounded up and the available part down: 15.9 GiB in total with 7.8 GiB available
  // reads 16GB and 7GB. This hides the small share of memory a system often holds back from its
  // reported total.
  const uint64_t total = total_bytes / kGiB + (total_bytes % kGiB != 0 ? 1 : 0);
  return utils::Utf8ToWide(fmt::format("{}GB（可用）/ {}GB（总内存）", available, total));
}

SystemSummary CollectSystemSummary() {
  SystemSummary out;
  out.emplace_back(u"操作系统", GetOsDisplayName());
  out.emplace_back(u"CPU型号", QueryWmiProperty(u"SELECT * FROM Win32_Processor", u"Name").value_or(u""));
  out.emplace_back(u"主板", QueryWmiProperty(u"SELECT * FROM Win32_BaseBoard", u"Product").value_or(u""));
  std::u16string memory;
  if (auto m = probe::Memory()) memory = FormatMemoryValue(m->available_bytes, m->total_bytes);
  out.emplace_back(u"内存", memory);
  std::u16string adapters;
  for (const DisplayAdapterInfo& a : EnumDisplayAdapters()) {
    // The line break goes in before every card but the first, so the text has none at its end.
    if (!adapters.empty()) adapters += u"\n";
    adapters += FormatAdapterEntry(a);
  }
  out.emplace_back(u"显卡型号", adapters);
  // Info() only copies the detector's fields and starts no probe; with neither a cached nor a
  // fetched version the row shows "0.0.0".
  out.emplace_back(u"OpenGL版本", utils::Utf8ToWide(GraphicInfoDetector::Instance().Info().opengl_version));
  PathsConfig& paths = PathsConfig::Instance();
  out.emplace_back(u"Pindora版本", paths.Version());
  out.emplace_back(u"Pindora路径", paths.ComponentDir(ComponentType::kStore));
  out.emplace_back(u"性能配置", GetPerformanceModeLabel());
  return out;
}

}  // namespace env
