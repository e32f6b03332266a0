/*
 * Checks what the probe reports about the processor, its virtualisation support and the board
 * maker. The answers come from CPUID tables built by hand, the real processor compared with
 * /proc/cpuinfo, entries in the test root's machine description, and a fake tree of proc, dev and
 * sys files. DecodeCpu works on a table alone, so its test needs no system root; the others create
 * a TestSysroot first, because machine entries written there replace what would be measured. Fake
 * files reach a probe either as an explicit roots argument or, for calls without one, through
 * ScopedHostRoots.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/probe/probe.h"
#include "support/host_tree.h"
#include "support/test_sysroot.h"

namespace {

using probe::CpuidRegs;
using probe::CpuidTable;

// The first "key : value" of /proc/cpuinfo.
std::string CpuinfoValue(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind looks only at the start of the line, so "flags" does not match "vmx
    // flags". It is still a prefix test: a key that begins a longer key matches both, and the
    // first line wins.
    if (line.rfind(key, 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  // A missing key and an unreadable file both end here, so a caller sees an empty value for
  // either.
  return {};
}

// Compares whole words, so a flag that is merely part of a longer one does not count.
bool CpuinfoFlag(const std::string& flag) {
  std::istringstream words(CpuinfoValue("flags"));
  std::string w;
  while (words >> w)
    if (w == flag) return true;
  return false;
}

TEST(Cpuid, DecodesOnlyTheLeavesTheProcessorReports) {
  struct Case {
    const char* name;
    CpuidTable table;
    bool has_cpuid;
    std::string vendor, brand;
    bool vmx, svm, hypervisor;
  };
  // Leaf 1 reports VMX in bit 5 of ECX and a running hypervisor in bit 31, so these registers must
  // decode to both vmx and hypervisor.
  const CpuidRegs vt_bits{0, 0, (1u << 5) | (1u << 31), 0};
  // SVM is bit 2 of ECX, but in extended leaf 0x80000001, so the same register means something
  // else in leaf 1.
  const CpuidRegs svm_bit{0, 0, 1u << 2, 0};
  std::vector<Case> cases;
  cases.push_back({"no cpuid", CpuidTable(), false, "", "", false, false, false});
  // Leaf 1 holds bits, but leaf 0 says there is no leaf 1: they are another leaf's data.
  cases.push_back({"max leaf 0", CpuidTable().SetVendor("GenuineIntel", 0).Set(1, vt_bits), true, "GenuineIntel", "",
                   false, false, false});
  cases.push_back({"intel vt-x under a hypervisor", CpuidTable().SetVendor("GenuineIntel", 0x16).Set(1, vt_bits), true,
                   "GenuineIntel", "", true, false, true});
  // The highest extended leaf, 0x80000008, covers both the SVM leaf 0x80000001 and the brand
  // leaves 0x80000002 to 0x80000004, so both are read.
  cases.push_back({"amd-v", CpuidTable().SetVendor("AuthenticAMD", 0x10).Set(0x80000000, {0x80000008, 0, 0, 0})
                                .Set(0x80000001, svm_bit).SetBrand("AMD EPYC"),
                   true, "AuthenticAMD", "AMD EPYC", false, true, false});
  // 0x80000000 answering with a basic leaf's data: no extended leaf is read.
  cases.push_back({"no extended leaves", CpuidTable().SetVendor("AuthenticAMD", 0x10).Set(0x80000001, svm_bit)
                                             .SetBrand("garbage").Set(0x80000000, {0x0000000D, 0, 0, 0}),
                   true, "AuthenticAMD", "", false, false, false});
  // A highest extended leaf of 0x80000001 stops just short of the brand leaves, so the stored
  // brand must be ignored. The limit is set after SetBrand so that it is the one that stands.
  cases.push_back({"brand leaves beyond the highest extended leaf",
                   CpuidTable().SetVendor("HygonGenuine", 0x10).SetBrand("Hygon C86").Set(0x80000000, {0x80000001, 0, 0, 0}),
                   true, "HygonGenuine", "", false, false, false});
  // The explicit length 4 keeps the leading NUL in the string; without it the constructor would
  // stop there and pass an empty brand.
  cases.push_back({"brand starting with NUL", CpuidTable().SetVendor("GenuineIntel", 1).SetBrand(std::string("\0xyz", 4)),
                   true, "GenuineIntel", "", false, false, false});
  const std::string full(48, 'B');  // fills all 48 bytes: no terminating NUL from the processor
  cases.push_back({"brand of 48 bytes", CpuidTable().SetVendor("GenuineIntel", 1).SetBrand(full), true, "GenuineIntel",
                   full, false, false, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = probe::DecodeCpu(c.table);
    EXPECT_EQ(f.has_cpuid, c.has_cpuid);
    EXPECT_EQ(f.vendor, c.vendor);
    EXPECT_EQ(f.brand, c.brand);
    EXPECT_EQ(f.vmx, c.vmx);
    EXPECT_EQ(f.svm, c.svm);
    EXPECT_EQ(f.hypervisor, c.hypervisor);
  }
}

TEST(Cpuid, HostMatchesTheKernelsView) {
  kestrio::test::TestSysroot root;
  auto f = probe::ReadCpu();
#if defined(__x86_64__) || defined(__i386__)
  ASSERT_TRUE(f.has_cpuid);
  EXPECT_EQ(f.vendor, CpuinfoValue("vendor_id"));
  // The kernel trims the brand's blanks.
  std::string brand = f.brand;
  while (!brand.empty() && brand.front() == ' ') brand.erase(brand.begin());
  while (!brand.empty() && brand.back() == ' ') brand.pop_back();
  EXPECT_EQ(brand, CpuinfoValue("model name"));
  EXPECT_EQ(f.hypervisor, CpuinfoFlag("hypervisor"));
  // The hypervisor bit compared above lives in leaf 1, so the processor has to report at least
  // that leaf.
  EXPECT_GE(f.max_leaf, 1u);
#else
  EXPECT_FALSE(f.has_cpuid);
#endif
}

TEST(Cpuid, MachineJsonReplacesTheProcessor) {
  kestrio::test::TestSysroot root;
  root.SetMachine("cpu", {{"vendor", "GenuineIntel"}, {"brand", "Intel(R) Core(TM) i7"}, {"vmx", true},
                          {"hypervisor", true}});
  auto f = probe::ReadCpu();
  EXPECT_EQ(f.vendor, "GenuineIntel");
  EXPECT_EQ(f.brand, "Intel(R) Core(TM) i7");
  EXPECT_TRUE(f.vmx);
  EXPECT_TRUE(f.hypervisor);
  // The entry does not mention svm, and a fact left out reads as false.
  EXPECT_FALSE(f.svm);
  EXPECT_TRUE(probe::HypervisorPresent());
  // The "hyperv" entry outranks the processor's own bit: "cpu" still says hypervisor is true, yet
  // the answer becomes false.
  root.SetMachine("hyperv", false);
  EXPECT_FALSE(probe::HypervisorPresent());

  // An empty object still replaces the processor, here by one without CPUID, rather than falling
  // back to the real one.
  root.SetMachine("cpu", nlohmann::json::object());
  EXPECT_FALSE(probe::ReadCpu().has_cpuid);
}

TEST(Cpuid, FirmwareVirtualisationNeedsTheFlagAndTheKvmDevice) {
  kestrio::test::TestSysroot root;
  kestrio::test::HostTree tree(root.path() / "host");
  struct Case {
    const char* flags;
    bool kvm;
    bool want;
  };
  // Either vendor's flag will do, but only together with the device. The last row has the device
  // and two lookalike words, so a substring search would wrongly pass it.
  const Case cases[] = {
      {"fpu vme vmx sse", true, true},  {"fpu svm lm", true, true},   {"fpu vmx sse", false, false},
      {"fpu hypervisor lm", true, false}, {"fpu vmxx svmm", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    tree.Write("proc/cpuinfo", std::string("processor\t: 0\nflags\t\t: ") + c.flags + "\n\n");
    std::error_code ec;
    // The cases share one tree. Without this removal the third case, which wants no device, would
    // still find the one written by the second.
    std::filesystem::remove(tree.roots().dev / "kvm", ec);
    if (c.kvm) tree.Write("dev/kvm", "");
    EXPECT_EQ(probe::VirtFirmwareEnabled(tree.roots()), c.want);
  }
  // Intel's second-level paging shows as "ept" on the separate "vmx flags" line, while AMD's "npt"
  // stands among the ordinary flags. The third text keeps vpid but drops ept, and must be refused.
  tree.Write("proc/cpuinfo", "flags\t\t: fpu vmx\nvmx flags\t: vnmi ept vpid\n");
  EXPECT_TRUE(probe::SlatSupported(tree.roots()));
  tree.Write("proc/cpuinfo", "flags\t\t: fpu svm npt\n");
  EXPECT_TRUE(probe::SlatSupported(tree.roots()));
  tree.Write("proc/cpuinfo", "flags\t\t: fpu vmx\nvmx flags\t: vnmi vpid\n");
  EXPECT_FALSE(probe::SlatSupported(tree.roots()));
  root.SetMachine("virt_firmware_enabled", true);
  kestrio::test::ScopedHostRoots scoped(tree.roots());
  EXPECT_TRUE(probe::VirtFirmwareEnabled());
}

TEST(Cpuid, WmicAnswersInTheToolsTableShape) {
  kestrio::test::TestSysroot root;
  root.WriteMachine({{"hyperv", true}, {"board_vendor", "ASUSTeK COMPUTER INC."}});
  // The column is as wide as the longer of heading and value, plus two blanks: HypervisorPresent
  // has 17 letters, so TRUE is padded to 19. Below, the 21 characters of the maker's name widen
  // the heading to 23.
  EXPECT_EQ(probe::WmicGet("Win32_ComputerSystem", "HypervisorPresent"),
            "HypervisorPresent  \r\r\nTRUE               \r\r\n\r\r\n");
  EXPECT_EQ(probe::WmicGet("BaseBoard", "Manufacturer"),
            "Manufacturer           \r\r\nASUSTeK COMPUTER INC.  \r\r\n\r\r\n");
  EXPECT_EQ(probe::WmicGet("Win32_Processor", "Name"), "");

  // No DMI tree (as on this machine): the maker is unknown and the tool prints nothing.
  root.WriteMachine(nlohmann::json::object());
  kestrio::test::HostTree tree(root.path() / "host");
  // Sends probes called without roots to the still empty tree, so the real machine's DMI data
  // cannot answer.
  kestrio::test::ScopedHostRoots scoped(tree.roots());
  EXPECT_EQ(probe::BoardVendor(), std::nullopt);
  EXPECT_EQ(probe::WmicGet("BaseBoard", "Manufacturer"), "");
  // The file ends in a newline, as sysfs files do, and the answer must come without it.
  tree.Write("sys/class/dmi/id/board_vendor", "LENOVO\n");
  EXPECT_EQ(probe::BoardVendor(), "LENOVO");
}

}  // namespace
