// The machine description of the diagnosis log: the Windows edition mapping, the memory text, the
// performance label, private memory from a maps listing, the CPU meter table, and the nine-pair
// summary over fixture host trees (also when every tree is empty).
#include "env/system_info.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/graphic_info_detector.h"
#include "platform/probe/probe.h"
#include "platform/process/process.h"
#include "support/drm_cards.h"
#include "support/host_tree.h"
#include "support/test_sysroot.h"

using kestrio::test::AddDrmCard;
using kestrio::test::HostTree;
using kestrio::test::ScopedHostRoots;
using kestrio::test::TestSysroot;

namespace {

std::string U8(const std::u16string& s) { return utils::WideToUtf8(s); }

// Takes the labels in the order of the summary, so one comparison with kLabels checks their
// number, their wording and their order together.
std::vector<std::string> Labels(const env::SystemSummary& s) {
  std::vector<std::string> out;
  for (const auto& [label, value] : s) out.push_back(U8(label));
  return out;
}

// The position counts as well as the text: the summary tests reach values by index, such as s[3]
// for the memory text and s[8] for the performance label, so a pair inserted or moved here shifts
// those checks too.
const std::vector<std::string> kLabels = {"操作系统", "CPU型号", "主板", "内存", "显卡型号",
                                           "OpenGL版本", "Pindora版本", "Pindora路径", "性能配置"};

}  // namespace

// Version 10.0 is split by build: 22000 gives 11 and 21999 still gives 10. Only the low 16 bits of
// the build count, so 0x10000 + 19045 is read as 19045 and stays Windows 10. The display version
// wins over the release id, which is used when the former is empty (1709). ARM64 and unknown
// architectures add no bit width, and an unknown version leaves the edition blank but keeps its
// spaces, hence the double space in the last rows.
TEST(SystemInfo, WindowsEditionFromTheVersionNumbers) {
  struct Case {
    uint32_t major, minor, build;
    uint16_t arch;
    const char16_t* display;
    const char16_t* release;
    const char* want;
  } cases[] = {
      {10, 0, 22000, probe::kArchX64, u"21H2", u"2009", "Microsoft Windows 11 64位 21H2"},
      {10, 0, 21999, probe::kArchX64, u"21H2", u"2009", "Microsoft Windows 10 64位 21H2"},
      {10, 0, 0x10000 + 19045, probe::kArchX86, u"22H2", u"", "Microsoft Windows 10 32位 22H2"},  // low 16 bits
      {6, 3, 9600, probe::kArchX64, u"", u"", "Microsoft Windows 8.1 64位 "},
      {6, 2, 9200, probe::kArchX64, u"", u"1709", "Microsoft Windows 8 64位 1709"},
      {6, 1, 7601, probe::kArchX86, u"", u"", "Microsoft Windows 7 32位 "},
      {10, 0, 22631, probe::kArchArm64, u"23H2", u"", "Microsoft Windows 11 23H2"},
      {5, 1, 2600, probe::kArchX86, u"", u"", "Microsoft Windows  32位 "},
      {0, 0, 0, probe::kArchUnknown, u"", u"", "Microsoft Windows  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(U8(env::WindowsOsDisplayName(c.major, c.minor, c.build, c.arch, c.display, c.release)), c.want);
  }
}

TEST(SystemInfo, OsNameComesFromOsReleaseNeverFromTheKernelNumber) {
  TestSysroot root;
  // 6.1 is the Windows 7 row of the mapping above, so a name built from this number would show up
  // at once in the comparison below.
  root.WriteMachine({{"arch", "x86_64"}, {"os_version", "6.1.0"}});
  HostTree tree(root.path() / "host");
  tree.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  ScopedHostRoots guard(tree.roots());
  EXPECT_EQ(U8(env::GetOsDisplayName()), "Debian GNU/Linux 12 (bookworm) 64位");
  // Changing the architecture between two calls in one process also shows that the suffix is
  // worked out anew and not kept from the first call.
  root.SetMachine("arch", "aarch64");
  EXPECT_EQ(U8(env::GetOsDisplayName()), "Debian GNU/Linux 12 (bookworm)");
}

// The two figures round in opposite directions: available memory is cut down (7.9 GiB gives 7) and
// the total is rounded up (15.5 GiB gives 16, and one byte over 1 GiB gives 2). A total of 0 means
// there is no reading, and the whole text is empty whatever the available figure says.
TEST(SystemInfo, MemoryText) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint64_t available, total;
    const char* want;
  } cases[] = {
      {kGiB * 79 / 10, kGiB * 31 / 2, "7GB（可用）/ 16GB（总内存）"},
      {0, kGiB * 16, "0GB（可用）/ 16GB（总内存）"},
      {kGiB, kGiB + 1, "1GB（可用）/ 2GB（总内存）"},
      {5, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(env::FormatMemoryValue(c.available, c.total)), c.want);
}

TEST(SystemInfo, PerformanceModeLabel) {
  TestSysroot root;
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio\\Settings\\Common";
  EXPECT_EQ(U8(env::GetPerformanceModeLabel()), "");  // no key
  const char* labels[] = {"高", "中", "低", "自定义", "", ""};
  // Paired by index with the labels above. 4 is the first number past the known modes, and the
  // all-ones value checks that a huge number gives an empty label and is not cut down to a valid
  // one.
  const uint64_t values[] = {0, 1, 2, 3, 4, 0xFFFFFFFFFFFFFFFFull};
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, key, u"PerformanceMode", values[i]));
    EXPECT_EQ(U8(env::GetPerformanceModeLabel()), labels[i]) << values[i];
  }
  // A REG_DWORD or a text of the same number is not the setting.
  ASSERT_TRUE(utils::RegWriteString(HKEY_CURRENT_USER, key, u"PerformanceMode", u"1"));
  EXPECT_EQ(U8(env::GetPerformanceModeLabel()), "");
  HKEY k{};
  ASSERT_EQ(registry::CreateKey(HKEY_CURRENT_USER, key, registry::KEY_ALL_ACCESS, &k), 0u);
  // The number 1 in little-endian order; stored as a REG_QWORD the same number gives the second
  // label, so only the value's type makes the result empty.
  const uint8_t dword[4] = {1, 0, 0, 0};
  ASSERT_EQ(registry::SetValue(k, u"PerformanceMode", registry::REG_DWORD, dword), 0u);
  registry::CloseKey(k);
  EXPECT_EQ(U8(env::GetPerformanceModeLabel()), "");
}

// A range adds its end minus its start when it is private and either writable or a readable
// anonymous one, as 0x655000 - 0x652000 = 0x3000 for the data segment. File-backed read-only
// pages, ranges without access, shared ones and the kernel's [vvar] and [vdso] add nothing, and a
// line that does not parse is skipped without spoiling the rest. The sum is 0x46000.
TEST(SystemInfo, PrivateBytesOfAMapsListing) {
  const std::string maps =
      "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/prog\n"         // code: shared
      "00651000-00652000 r--p 00051000 08:02 173521      /usr/bin/prog\n"         // read-only data
      "00652000-00655000 rw-p 00052000 08:02 173521      /usr/bin/prog\n"         // data: 0x3000
      "00e03000-00e24000 rw-p 00000000 00:00 0           [heap]\n"                // 0x21000
      "7f0000000000-7f0000100000 ---p 00000000 00:00 0 \n"                        // reserved only
      "7f0000100000-7f0000101000 r--p 00000000 00:00 0 \n"                        // anonymous: 0x1000
      "7f0000200000-7f0000300000 rw-s 00000000 00:05 1234        /dev/shm/seg\n"  // shared
      "7ffc8a9d0000-7ffc8a9f1000 rw-p 00000000 00:00 0           [stack]\n"       // 0x21000
      "7ffc8a9f5000-7ffc8a9f9000 r--p 00000000 00:00 0           [vvar]\n"
      "7ffc8a9f9000-7ffc8a9fb000 r-xp 00000000 00:00 0           [vdso]\n"
      "garbage line\n";
  EXPECT_EQ(process::PrivateBytesOfMaps(maps), 0x3000u + 0x21000u + 0x1000u + 0x21000u);
  EXPECT_EQ(process::PrivateBytesOfMaps(""), 0u);

  // This process: a fresh private block of 64 MiB counts once it is mapped.
  process::ProcessHandle self = process::OpenProcess(::getpid());
  ASSERT_TRUE(self.valid());
  // Read before the block is allocated; the block then lives to the end of the test, so it is
  // still mapped at the second reading. The check is a lower bound because other allocations of
  // the process may move the figure as well.
  const uint64_t before = env::GetProcessPrivateMemory(self);
  std::vector<char> block(64u << 20, 1);
  const uint64_t after = env::GetProcessPrivateMemory(self);
  EXPECT_GE(after, before + (60u << 10)) << before << " " << after;
  EXPECT_EQ(env::GetProcessPrivateMemory(process::ProcessHandle()), 0u);
}

TEST(SystemInfo, CpuShareOfAProcess) {
  EXPECT_EQ(env::GetProcessCpuUsage(0), 0.0);
  // The share depends on the load of the moment, so only its range, 0 to 100 percent, can be
  // checked.
  const double own = env::GetProcessCpuUsage(static_cast<uint32_t>(::getpid()));
  EXPECT_GE(own, 0.0);
  EXPECT_LE(own, 100.0);
  EXPECT_GE(env::GetProcessCpuUsage(static_cast<uint32_t>(::getpid())), 0.0);
  // A process that cannot be measured ends at the bound with 0.
  EXPECT_EQ(env::GetProcessCpuUsage(0x7FFFFFF0u), 0.0);
}

TEST(SystemInfo, SummaryFromFixtureTrees) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Kestrio");
  HostTree tree(root.path() / "host");
  // The second processor carries another model name on purpose: the summary has to take the first
  // one.
  tree.Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\n\nprocessor\t: 1\nmodel name\t: other\n");
  tree.Write("sys/class/dmi/id/board_name", "PRIME B365M-A\n");
  // 16252928 kB is 15.5 GiB and 8283750 kB about 7.9 GiB. MemFree is tiny so that reading it in
  // place of MemAvailable would turn the expected 7GB into 0GB.
  tree.Write("proc/meminfo", "MemTotal:       16252928 kB\nMemFree:  100 kB\nMemAvailable:    8283750 kB\n");
  AddDrmCard(tree, {.number = 0, .slot = "0000:00:02.0", .vendor_id = 0x8086, .device_id = 0x9a49, .driver = "i915", .module = "i915"});
  AddDrmCard(tree, {.number = 1, .slot = "0000:01:00.0", .vendor_id = 0x10de, .device_id = 0x2484, .driver = "nouveau", .module = "nouveau"});
  ScopedHostRoots guard(tree.roots());
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u"5.2.1.7"));
  ASSERT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio\\Settings\\Common", u"PerformanceMode", 2));

  GraphicInfoDetector::Instance().WaitFetched();
  const env::SystemSummary s = env::CollectSystemSummary();
  // An ASSERT, since the checks below index up to s[8] and would read past the end of a shorter
  // summary.
  ASSERT_EQ(Labels(s), kLabels);
  EXPECT_EQ(U8(s[1].second), "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
  EXPECT_EQ(U8(s[2].second), "PRIME B365M-A");
  EXPECT_EQ(U8(s[3].second), "7GB（可用）/ 16GB（总内存）");  // 7.9 GiB available, 15.5 GiB in all
  // One line per adapter, in card order, with the numeric ids turned into vendor and device names;
  // the parentheses at the end of each stay empty here.
  EXPECT_EQ(U8(s[4].second),
            "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]()\nNVIDIA Corporation GA104 [GeForce RTX 3070]()");
  // Nothing in the fixture fixes this text, so it is only required to be present.
  EXPECT_FALSE(s[5].second.empty());
  EXPECT_EQ(U8(s[6].second), "5.2.1.7");
  EXPECT_EQ(s[7].second, PathsConfig::Instance().ComponentDir(ComponentType::kStore));
  EXPECT_EQ(U8(s[8].second), "低");
}

TEST(SystemInfo, SummaryHasItsNinePairsWhenEverySourceFails) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Kestrio");
  HostTree tree(root.path() / "host");  // empty sys, proc, dev and etc
  ScopedHostRoots guard(tree.roots());
  const env::SystemSummary s = env::CollectSystemSummary();
  ASSERT_EQ(Labels(s), kLabels);
  // Pairs 0, 5 and 7 are not required to be empty: the component path, for one, comes from the
  // path layout and needs no host file. The version is checked apart, because with no registry
  // value it falls back to 1.0.0.0.
  for (size_t i : {1, 2, 3, 4, 8}) EXPECT_EQ(U8(s[i].second), "") << kLabels[i];
  EXPECT_EQ(U8(s[6].second), "1.0.0.0");
  EXPECT_EQ(env::EnumDisplayAdapters().size(), 0u);
  // A query without a result gives no value at all, which callers can tell from an empty string.
  EXPECT_FALSE(env::QueryWmiProperty(u"SELECT * FROM Win32_VideoController", u"Name").has_value());
}
