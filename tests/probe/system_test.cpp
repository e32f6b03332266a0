/*
 * Checks the probes for architecture, OS version, display name, memory, processors and antivirus
 * names. Most are tried in up to three ways: on fixed text or an imitation host tree, against the
 * running machine through uname or sysconf, and with values set in the test root. Values set
 * through SetMachine or WriteMachine are expected to win over what the host reports, so within a
 * test the real-machine checks come before the matching override.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/probe/probe.h"
#include "support/host_tree.h"
#include "support/test_sysroot.h"

namespace {

using kestrio::test::HostTree;
using kestrio::test::TestSysroot;

TEST(SystemProbe, ArchitectureOfMachineNames) {
  // Both i386 and i686 map to the one x86 code. Names outside the known set, including an empty
  // one, give kArchUnknown rather than a guess.
  const std::pair<const char*, uint16_t> cases[] = {
      {"x86_64", probe::kArchX64}, {"i686", probe::kArchX86},   {"i386", probe::kArchX86},
      {"aarch64", probe::kArchArm64}, {"armv7l", probe::kArchArm}, {"ia64", probe::kArchIa64},
      {"riscv64", probe::kArchUnknown}, {"", probe::kArchUnknown},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(probe::ArchitectureOfMachine(name), code) << name;

  TestSysroot root;
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(probe::NativeArchitecture(), probe::ArchitectureOfMachine(u.machine));
  // From here the configured name replaces the one from uname.
  root.SetMachine("arch", "aarch64");
  EXPECT_EQ(probe::NativeArchitecture(), probe::kArchArm64);
}

TEST(SystemProbe, VersionNumbers) {
  struct Case {
    const char* text;
    std::optional<std::array<uint32_t, 3>> want;
  };
  // Parsing starts at the first character, so "v6.1" is rejected, while text after the numbers, as
  // in "6.1.0-18-amd64", is dropped. Absent parts become 0: "7" is 7.0.0. A part must fit 32 bits;
  // 99999999999 is above 4294967295 and fails the whole parse instead of wrapping.
  const Case cases[] = {
      {"6.1.0-18-amd64", std::array<uint32_t, 3>{6, 1, 0}},
      {"10.0.19045", std::array<uint32_t, 3>{10, 0, 19045}},
      {"6.18.44", std::array<uint32_t, 3>{6, 18, 44}},
      {"7", std::array<uint32_t, 3>{7, 0, 0}},
      {"5.15", std::array<uint32_t, 3>{5, 15, 0}},
      {"v6.1", std::nullopt},
      {"", std::nullopt},
      {"99999999999.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = probe::ParseOsVersion(c.text);
    // Comparing presence first means that *c.want below is read only when it holds a value.
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      EXPECT_EQ((std::array<uint32_t, 3>{v->major, v->minor, v->build}), *c.want);
    }
  }

  TestSysroot root;
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  auto real = probe::SystemVersion();
  ASSERT_TRUE(real);
  auto want = probe::ParseOsVersion(u.release);
  EXPECT_EQ(real->major, want->major);
  EXPECT_EQ(real->minor, want->minor);
  root.SetMachine("os_version", "6.1.7601");
  EXPECT_EQ(probe::SystemVersion()->build, 7601u);
  // A Windows 7 answer comes only from machine.json, never from version numbers.
  EXPECT_FALSE(probe::IsWindows7());
  root.SetMachine("windows7", true);
  EXPECT_TRUE(probe::IsWindows7());
}

TEST(SystemProbe, DisplayNameFromOsRelease) {
  TestSysroot root;
  HostTree tree(root.path() / "host");
  // With no os-release file the name falls back to "Linux". Then NAME is used, and PRETTY_NAME
  // takes precedence over NAME once both are there. Surrounding quotes are removed.
  EXPECT_EQ(probe::OsDisplayName(tree.roots()), "Linux");
  tree.Write("etc/os-release", "NAME=\"Fedora Linux\"\nVERSION_ID=40\n");
  EXPECT_EQ(probe::OsDisplayName(tree.roots()), "Fedora Linux");
  tree.Write("etc/os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(probe::OsDisplayName(tree.roots()), "Debian GNU/Linux 12 (bookworm)");
  kestrio::test::ScopedHostRoots scoped(tree.roots());
  root.SetMachine("os_name", "Microsoft Windows 10");
  // The tree still holds the Debian text, so this shows that os_name outranks os-release.
  EXPECT_EQ(probe::OsDisplayName(), "Microsoft Windows 10");
}

TEST(SystemProbe, MemoryAndProcessors) {
  TestSysroot root;
  HostTree tree(root.path() / "host");
  EXPECT_EQ(probe::Memory(tree.roots()), std::nullopt);
  // The file counts in units of 1024 bytes, so 16318460 kB is 16710103040 bytes. MemFree and
  // MemAvailable differ on purpose: reading the wrong line would give 1000000 kB.
  tree.Write("proc/meminfo", "MemTotal:       16318460 kB\nMemFree:         1000000 kB\nMemAvailable:    8159230 kB\n");
  auto m = probe::Memory(tree.roots());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_bytes, 16318460ull * 1024);
  EXPECT_EQ(m->available_bytes, 8159230ull * 1024);

  tree.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: X\n\nprocessor\t: 1\nmodel name\t: X\n\n");
  EXPECT_EQ(probe::ProcessorCount(tree.roots()), 2u);

  // The real machine.
  auto real = probe::Memory();
  ASSERT_TRUE(real);
  // Both factors are widened before multiplying, so the product is computed in 64 bits.
  const uint64_t pages = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_NEAR(static_cast<double>(real->total_bytes), static_cast<double>(pages), 64.0 * 1024 * 1024);
  EXPECT_LE(real->available_bytes, real->total_bytes);
  EXPECT_EQ(probe::ProcessorCount(), static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // These overrides are plain bytes and are not scaled by 1024 as the meminfo values are.
  root.WriteMachine({{"processors", 3}, {"memory_total_bytes", 4096}, {"memory_available_bytes", 1024}});
  EXPECT_EQ(probe::ProcessorCount(), 3u);
  EXPECT_EQ(probe::Memory()->available_bytes, 1024u);
}

TEST(SystemProbe, AntivirusNamesComeFromMachineJson) {
  TestSysroot root;
  EXPECT_TRUE(probe::AntivirusNames().empty());
  root.SetMachine("antivirus", {"360安全卫士", "Guardex Antivirus"});
  // Order and UTF-8 text must come back unchanged.
  EXPECT_EQ(probe::AntivirusNames(), (std::vector<std::string>{"360安全卫士", "Guardex Antivirus"}));
}

}  // namespace
