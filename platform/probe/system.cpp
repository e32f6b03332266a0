// Architecture, operating system, memory and the security-product register.
#include <sys/utsname.h>

#include <algorithm>
#include <sstream>

#include "platform/probe/internal.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"

namespace probe {

uint16_t ArchitectureOfMachine(std::string_view machine) {
  const std::string m = detail::Lower(machine);
  if (m == "x86_64" || m == "amd64" || m == "x64") return kArchX64;
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return kArchX86;
  // Must come before the prefix test, which "arm64" would also pass; "armv7l" falls through to it.
  if (m == "aarch64" || m == "aarch64_be" || m == "arm64") return kArchArm64;
  if (m.rfind("arm", 0) == 0) return kArchArm;
  if (m == "ia64") return kArchIa64;
  return kArchUnknown;
}

uint16_t NativeArchitecture() {
  // An arch string in the machine description settles the answer: an unknown one gives
  // kArchUnknown and uname is not asked.
  if (auto m = sysroot::MachineString("arch")) return ArchitectureOfMachine(*m);
  utsname u{};
  if (::uname(&u) != 0) return kArchUnknown;
  return ArchitectureOfMachine(u.machine);
}

// Reads up to three dot-separated numbers and ignores what follows: "6.8.0-41-generic" gives 6, 8
// and 0, while "10" sets major and leaves the other defaults. Text that does not start with a
// digit gives nullopt.
std::optional<OsVersion> ParseOsVersion(std::string_view text) {
  OsVersion v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.build};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
      if (k == 0) return std::nullopt;
      break;
    }
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + static_cast<uint64_t>(text[i] - '0');
      // Testing after each digit keeps n far below the uint64_t limit, so it cannot wrap.
      if (n > 0xFFFFFFFFu) return std::nullopt;
      ++i;
    }
    *parts[k] = static_cast<uint32_t>(n);
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  return v;
}

std::optional<OsVersion> SystemVersion() {
  if (auto s = sysroot::MachineString("os_version")) return ParseOsVersion(*s);
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return ParseOsVersion(u.release);
}

namespace {

// The value of KEY=... in an os-release file, without its quotes.
std::optional<std::string> OsReleaseValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The key must begin the line and be followed directly by '=', so NAME does not pick up
    // PRETTY_NAME.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = detail::Trim(std::string_view(line).substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash keeps the character after it, so a\"b between quotes becomes a"b. The bound
        // stops it from taking in the closing quote.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      v = out;
    }
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string OsDisplayName(const HostRoots& roots) {
  // For an etc of /etc the second path is /usr/lib/os-release. A file that is unreadable or lacks
  // both names moves the search on.
  for (const fs::path& p : {roots.etc / "os-release", roots.etc.parent_path() / "usr" / "lib" / "os-release"}) {
    auto text = detail::ReadSmallFile(p, 64 * 1024);
    if (!text) continue;
    if (auto v = OsReleaseValue(*text, "PRETTY_NAME")) return *v;
    if (auto v = OsReleaseValue(*text, "NAME")) return *v;
  }
  return "Linux";
}

std::string OsDisplayName() {
  if (auto s = sysroot::MachineString("os_name"); s && !s->empty()) return *s;
  return OsDisplayName(CurrentRoots());
}

// Comes from the setting alone; the version number is not consulted.
bool IsWindows7() { return sysroot::MachineBool("windows7").value_or(false); }

std::optional<MemoryStatus> Memory(const HostRoots& roots) {
  auto text = detail::ReadSmallFile(roots.proc / "meminfo", 1 << 20);
  if (!text) return std::nullopt;
  std::optional<uint64_t> total, available;
  std::istringstream in(*text);
  std::string line;
  auto kib = [](const std::string& l) -> std::optional<uint64_t> {
    auto colon = l.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string v = detail::Trim(std::string_view(l).substr(colon + 1));
    if (v.size() > 3 && v.compare(v.size() - 3, 3, " kB") == 0) v.resize(v.size() - 3);
    auto n = detail::ParseU64(v);
    // Refuses values whose shift to bytes would overflow; "16 kB" becomes 16 << 10 = 16384.
    if (!n || *n > (UINT64_MAX >> 10)) return std::nullopt;
    return *n << 10;
  };
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) == 0) total = kib(line);
    else if (line.rfind("MemAvailable:", 0) == 0) available = kib(line);
  }
  if (!total) return std::nullopt;
  MemoryStatus m;
  m.total_bytes = *total;
  // A missing MemAvailable counts as 0, and the result cannot exceed total_bytes.
  m.available_bytes = std::min(available.value_or(0), *total);
  return m;
}

std::optional<MemoryStatus> Memory() {
  auto total = sysroot::MachineInt("memory_total_bytes");
  auto available = sysroot::MachineInt("memory_available_bytes");
  // Both settings are needed: with one alone, both figures come from meminfo, so the two sources
  // are never mixed.
  if (total && available && *total >= 0 && *available >= 0) {
    MemoryStatus m;
    m.total_bytes = static_cast<uint64_t>(*total);
    m.available_bytes = static_cast<uint64_t>(*available);
    return m;
  }
  return Memory(CurrentRoots());
}

std::vector<std::string> AntivirusNames() { return sysroot::MachineStrings("antivirus"); }

}  // namespace probe
