// CPUID, virtualisation facts, the base board and the processor count.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/probe/internal.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"

namespace probe {

namespace {

// Answers from the processor this code runs on. A missing CPUID instruction, or a build for
// another architecture, gives nullopt, which DecodeCpu turns into facts with has_cpuid unset.
class HostCpuidSource : public CpuidSource {
 public:
  std::optional<CpuidRegs> Query(uint32_t leaf) const override {
#if defined(__x86_64__) || defined(__i386__)
#if defined(__i386__)
    // Very old 32-bit processors have no CPUID instruction at all.
    if (__get_cpuid_max(0, nullptr) == 0) return std::nullopt;
#endif
    CpuidRegs r;
    // The subleaf is fixed at 0, and the leaf is not checked against the processor's maximum here;
    // DecodeCpu does that before it asks for higher leaves.
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
#else
    (void)leaf;
    return std::nullopt;
#endif
  }
};

constexpr uint32_t kExtBase = 0x80000000u;

// Spreads text over the registers, four bytes each in the order of regs. Longer text is cut at
// nregs * 4 bytes and shorter text is filled up with NULs. The buffer limits nregs to 12.
void PutText(std::string_view text, uint32_t* regs[], size_t nregs) {
  char buf[48] = {};
  std::memcpy(buf, text.data(), std::min(text.size(), nregs * 4));
  for (size_t i = 0; i < nregs; ++i) std::memcpy(regs[i], buf + 4 * i, 4);
}

}  // namespace

const CpuidSource& HostCpuid() {
  static const HostCpuidSource* src = new HostCpuidSource();  // never destroyed: used from any thread
  return *src;
}

CpuidTable& CpuidTable::Set(uint32_t leaf, CpuidRegs regs) {
  leaves_[leaf] = regs;
  return *this;
}

// Replaces leaf 0 as a whole. The vendor text runs through EBX, EDX, ECX, in that order:
// "ABCDEFGHIJKL" puts "ABCD" in EBX, "EFGH" in EDX and "IJKL" in ECX. DecodeCpu reads them back
// the same way.
CpuidTable& CpuidTable::SetVendor(std::string_view vendor, uint32_t max_leaf) {
  CpuidRegs r;
  r.eax = max_leaf;
  uint32_t* regs[] = {&r.ebx, &r.edx, &r.ecx};
  PutText(vendor, regs, 3);
  leaves_[0] = r;
  return *this;
}

// Stores up to 48 bytes of brand text, 16 per leaf, in leaves 0x80000002 to 0x80000004.
CpuidTable& CpuidTable::SetBrand(std::string_view brand) {
  char buf[48] = {};
  std::memcpy(buf, brand.data(), std::min(brand.size(), sizeof buf));
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidRegs r;
    std::memcpy(&r.eax, buf + 16 * i, 4);
    std::memcpy(&r.ebx, buf + 16 * i + 4, 4);
    std::memcpy(&r.ecx, buf + 16 * i + 8, 4);
    std::memcpy(&r.edx, buf + 16 * i + 12, 4);
    leaves_[kExtBase + 2 + i] = r;
  }
  auto& top = leaves_[kExtBase];
  // DecodeCpu reads the brand only when the highest extended leaf is at least 0x80000004, so a
  // lower value is raised; a higher one stays.
  if (top.eax < kExtBase + 4) top.eax = kExtBase + 4;
  return *this;
}

std::optional<CpuidRegs> CpuidTable::Query(uint32_t leaf) const {
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) return std::nullopt;
  return it->second;
}

// Builds a table from a JSON description; entries of the wrong type count as absent. Without a
// "vendor" text, leaf 0 stays unset, and DecodeCpu then reports no CPUID at all, whatever the
// flags say.
CpuidTable CpuidFromJson(const nlohmann::json& cpu) {
  CpuidTable t;
  if (!cpu.is_object()) return t;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = cpu.find(key);
    if (it == cpu.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* key) {
    auto it = cpu.find(key);
    return it != cpu.end() && it->is_boolean() && it->get<bool>();
  };
  auto number = [&](const char* key) -> std::optional<uint32_t> {
    auto it = cpu.find(key);
    if (it == cpu.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(it->get<uint64_t>());
  };
  // A given max_leaf of 0 hides leaf 1 from DecodeCpu, and with it the vmx and hypervisor flags.
  if (auto vendor = text("vendor")) t.SetVendor(*vendor, number("max_leaf").value_or(0x0D));
  CpuidRegs l1;
  l1.ecx = (flag("vmx") ? 1u << 5 : 0u) | (flag("hypervisor") ? 1u << 31 : 0u);
  t.Set(1, l1);
  CpuidRegs top;
  top.eax = kExtBase + 8;
  t.Set(kExtBase, top);
  CpuidRegs e1;
  e1.ecx = flag("svm") ? 1u << 2 : 0u;
  t.Set(kExtBase + 1, e1);
  if (auto brand = text("brand")) t.SetBrand(*brand);
  // Applied last so that the stated value wins over the default and over SetBrand's raise. With
  // 0x80000001, DecodeCpu still sees svm but no longer the brand.
  if (auto max_ext = number("max_ext_leaf")) {
    top.eax = *max_ext;
    t.Set(kExtBase, top);
  }
  return t;
}

std::shared_ptr<const CpuidSource> CurrentCpuid() {
  const nlohmann::json m = sysroot::Machine();
  auto it = m.find("cpu");
  if (it != m.end() && it->is_object()) return std::make_shared<CpuidTable>(CpuidFromJson(*it));
  // Sharing ownership with an empty pointer gives a non-null pointer that owns nothing, so the
  // static source is never deleted.
  return std::shared_ptr<const CpuidSource>(std::shared_ptr<void>(), &HostCpuid());
}

// Each group of leaves is read only after the maximum leaf shows that it exists; what cannot be
// read keeps its default in CpuFacts.
CpuFacts DecodeCpu(const CpuidSource& src) {
  CpuFacts f;
  auto l0 = src.Query(0);
  if (!l0) return f;
  f.has_cpuid = true;
  f.max_leaf = l0->eax;
  char vendor[13] = {};
  std::memcpy(vendor, &l0->ebx, 4);
  std::memcpy(vendor + 4, &l0->edx, 4);
  std::memcpy(vendor + 8, &l0->ecx, 4);
  f.vendor = vendor;
  if (f.max_leaf >= 1) {
    if (auto l1 = src.Query(1)) {
      f.vmx = (l1->ecx >> 5) & 1u;
      f.hypervisor = (l1->ecx >> 31) & 1u;
    }
  }
  // Without extended leaves, 0x80000000 answers with some basic leaf's data: only a value in the
  // extended range names the highest extended leaf.
  if (auto top = src.Query(kExtBase); top && top->eax >= kExtBase && top->eax <= kExtBase + 0xFFFF)
    f.max_ext_leaf = top->eax;
  if (f.max_ext_leaf >= kExtBase + 1) {
    if (auto e1 = src.Query(kExtBase + 1)) f.svm = (e1->ecx >> 2) & 1u;
  }
  if (f.max_ext_leaf >= kExtBase + 4) {
    char brand[49] = {};  // one byte more than the leaves give, so a full brand stays terminated
    bool ok = true;
    for (uint32_t i = 0; i < 3 && ok; ++i) {
      auto r = src.Query(kExtBase + 2 + i);
      if (!r) {
        ok = false;
        break;
      }
      std::memcpy(brand + 16 * i, &r->eax, 4);
      std::memcpy(brand + 16 * i + 4, &r->ebx, 4);
      std::memcpy(brand + 16 * i + 8, &r->ecx, 4);
      std::memcpy(brand + 16 * i + 12, &r->edx, 4);
    }
    // One missing leaf drops the whole brand rather than giving part of it. The text ends at its
    // first NUL.
    if (ok) f.brand = brand;
  }
  return f;
}

CpuFacts ReadCpu() { return DecodeCpu(*CurrentCpuid()); }

namespace {

// Whether any of `names` is a word of a "flags" or "vmx flags" line of <proc>/cpuinfo.
bool CpuinfoHasFlag(const HostRoots& roots, std::initializer_list<std::string_view> names) {
  auto info = detail::ReadSmallFile(roots.proc / "cpuinfo", 8 << 20);
  if (!info) return false;
  std::istringstream in(*info);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0 && line.rfind("vmx flags", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Whole words are compared, so "ept" does not match a flag such as "ept_ad".
    std::istringstream words(line.substr(colon + 1));
    std::string w;
    while (words >> w)
      for (std::string_view n : names)
        if (w == n) return true;
  }
  return false;
}

}  // namespace

// Needs both the processor flag and the kvm device node. The error_code overload makes a failed
// lookup count as false instead of throwing.
bool VirtFirmwareEnabled(const HostRoots& roots) {
  std::error_code ec;
  return CpuinfoHasFlag(roots, {"vmx", "svm"}) && fs::exists(roots.dev / "kvm", ec);
}

// A value in the machine description wins, even when it is false; only without one is the host
// examined.
bool VirtFirmwareEnabled() {
  if (auto v = sysroot::MachineBool("virt_firmware_enabled")) return *v;
  return VirtFirmwareEnabled(CurrentRoots());
}

bool SlatSupported(const HostRoots& roots) { return CpuinfoHasFlag(roots, {"ept", "npt"}); }

bool SlatSupported() {
  if (auto v = sysroot::MachineBool("slat_supported")) return *v;
  return SlatSupported(CurrentRoots());
}

bool HypervisorPresent() {
  if (auto v = sysroot::MachineBool("hyperv")) return *v;
  return ReadCpu().hypervisor;
}

// An empty line counts as no vendor, so callers never get an empty name from here.
std::optional<std::string> BoardVendor(const HostRoots& roots) {
  auto v = detail::ReadLine(roots.sys / "class" / "dmi" / "id" / "board_vendor");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> BoardVendor() {
  if (auto v = sysroot::MachineString("board_vendor")) return v;
  return BoardVendor(CurrentRoots());
}

// Answers two queries, with class and property compared without regard to case. Any other query,
// or an unknown board vendor, gives an empty string.
std::string WmicGet(std::string_view wmi_class, std::string_view property) {
  const std::string cls = detail::Lower(wmi_class);
  const std::string prop = detail::Lower(property);
  std::optional<std::string> value;
  std::string heading;
  if ((cls == "win32_computersystem" || cls == "computersystem") && prop == "hypervisorpresent") {
    heading = "HypervisorPresent";
    value = HypervisorPresent() ? "TRUE" : "FALSE";
  } else if ((cls == "win32_baseboard" || cls == "baseboard") && prop == "manufacturer") {
    heading = "Manufacturer";
    value = BoardVendor();
  }
  if (!value) return {};
  // The tool's table: a heading line and a value line, each padded to the column width plus two
  // blanks, lines ended by "\r\r\n", and an empty line at the end.
  const size_t width = std::max(heading.size(), value->size());
  // With "HypervisorPresent" (17 characters) and "TRUE", the width is 17: the heading gets 2
  // blanks and the value 15. The width must be the larger size, or the unsigned subtraction would
  // wrap.
  auto cell = [&](const std::string& s) { return s + std::string(width - s.size() + 2, ' ') + "\r\r\n"; };
  return cell(heading) + cell(*value) + "\r\r\n";
}

// Counts the "processor" entries of cpuinfo. When there are none, or the file cannot be read, the
// system's online count is used, and 1 if that fails too, so the result is never 0.
unsigned ProcessorCount(const HostRoots& roots) {
  unsigned n = 0;
  if (auto info = detail::ReadSmallFile(roots.proc / "cpuinfo", 8 << 20)) {
    std::istringstream in(*info);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("processor", 0) != 0) continue;
      // Skips the 9 letters of "processor" and any blanks; a colon must follow, so a longer key
      // with the same beginning is not counted.
      size_t i = 9;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == ':') ++n;
    }
  }
  if (n == 0) {
    long c = ::sysconf(_SC_NPROCESSORS_ONLN);
    n = c > 0 ? static_cast<unsigned>(c) : 1;
  }
  return n;
}

unsigned ProcessorCount() {
  // A described count outside 1 to 65535 is ignored and the host is counted instead.
  if (auto v = sysroot::MachineInt("processors"); v && *v > 0 && *v <= 65535) return static_cast<unsigned>(*v);
  return ProcessorCount(CurrentRoots());
}

}  // namespace probe
