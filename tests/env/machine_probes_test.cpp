/*
 * Checks the machine probes in two ways. Rule functions such as VtStateOf, IsSolidState and
 * ApplyPowerStatus get hand-written facts and are compared with a table of results. Probes that
 * gather their own facts run against a TestSysroot, whose machine and drive records the test
 * writes first, and in some tests also against a HostTree of made-up devices that a
 * ScopedHostRoots object puts in place of the host's own. The order is therefore sysroot, records
 * and tree, then the scoped roots, then the probe. The virtualisation answers are kept for the
 * life of a process, so tests that feed them made-up records run in a child process.
 */
#include "env/machine_probes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/utils/text.h"
#include "support/host_tree.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using kestrio::test::FixturePath;
using kestrio::test::HostTree;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;
using nlohmann::json;
constexpr uint64_t kGiB = 1ull << 30;

// Writes drives.json and creates each drive's folder (absent: "missing": true).
void SetDrives(TestSysroot& root, json table) {
  // The table was passed by value, so these edits fill in defaults without changing the caller's
  // rows.
  for (auto& [letter, d] : table.items()) {
    // A drive "D" without a path gets the folder "drive_d". Tests that build paths such as
    // root.path() / "drive_c" themselves rely on this naming.
    if (!d.contains("path")) d["path"] = "drive_" + std::string(1, static_cast<char>(std::tolower(letter[0])));
    const bool missing = d.value("missing", false);
    // The key is only an instruction to this helper, so it is taken out before the table is
    // written. A missing drive keeps its row and its path and lacks just the folder, which makes
    // it a listed drive that cannot be opened.
    d.erase("missing");
    if (!missing) fs::create_directories(root.path() / d["path"].get<std::string>());
  }
  root.WriteDrives(table);
}

// Values in extra replace the defaults of the same name: Ntfs(5 * kGiB, {{"fs", "FAT32"}}) is a
// fixed, non-USB FAT32 drive. The table always gets a "usb" entry this way, so tests that want
// that answer from the device tree write their row by hand.
json Ntfs(uint64_t free, json extra = json::object()) {
  json d = {{"fs", "NTFS"}, {"fixed", true}, {"usb", false}, {"free_bytes", free}};
  d.update(extra);
  return d;
}

// ---- Text helpers ------------------------------------------------------------------------------

TEST(TextHelpers, ReplaceAndErase) {
  EXPECT_EQ(env::ReplaceAll("aaa", "a", "aa"), "aaaaaa");  // the search goes on after each insertion
  EXPECT_EQ(env::ReplaceAll("a-b-c", "-", "--"), "a--b--c");
  EXPECT_EQ(env::ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(env::ReplaceAll("", "a", "b"), "");
  // The two characters are erased as one sequence at both ends, and the space before the second
  // pair stays.
  EXPECT_EQ(env::EraseAll("\r\nManufacturer \r\n", "\r\n"), "Manufacturer ");
}

// Each row goes through the UTF-8 form and both UTF-16 forms, so the overloads must agree, also on
// the rule that an empty needle is found in any text, even an empty one.
TEST(TextHelpers, ContainsIgnoreCaseFoldsAsciiOnly) {
  struct Case {
    const char* hay;
    const char* needle;
    bool want;
  };
  const Case cases[] = {
      {"    driver version: 31.0.15", "Driver Version:", true},
      {"DRIVER VERSION:", "driver version:", true},
      {"Card name: Ärger", "ärger", false},  // non-ASCII letters match exactly
      {"Card name: Ärger", "Ärger", true},
      {"anything", "", true},
      {"", "", true},
      {"", "a", false},
      {"KestrioStore.exe", "kestriostore", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hay) + " / " + c.needle);
    EXPECT_EQ(env::ContainsIgnoreCase(std::string_view(c.hay), std::string_view(c.needle)), c.want);
    const std::u16string hay = utils::Utf8ToWide(c.hay), needle = utils::Utf8ToWide(c.needle);
    EXPECT_EQ(env::ContainsIgnoreCase(std::u16string_view(hay), std::u16string_view(needle)), c.want);
    EXPECT_EQ(env::ContainsIgnoreCase(std::u16string_view(hay), needle.c_str()), c.want);
  }
  // A null needle behaves like an empty one and is found, rather than being dereferenced.
  EXPECT_TRUE(env::ContainsIgnoreCase(u"abc", static_cast<const char16_t*>(nullptr)));
}

// ---- Tool runs ---------------------------------------------------------------------------------

TEST(RunCommandCapture, OutputFailureAndTimeLimit) {
  EXPECT_EQ(env::RunCommandCapture({FixturePath("probe_tool").string(), "bytes", "3000"}).size(), 3000u);
  // A tool that cannot be started gives an empty string, the same result as one that runs out of
  // time, so callers cannot tell the two apart.
  EXPECT_EQ(env::RunCommandCapture({"kestrio-no-such-tool", "x"}), "");
  const auto t0 = std::chrono::steady_clock::now();
  // The tool would sleep for 30 seconds but gets 200 ms. The bound of 3 seconds below leaves room
  // for a slow machine and still shows that the call does not wait for the tool to finish.
  EXPECT_EQ(env::RunCommandCapture({FixturePath("probe_tool").string(), "sleep", "30000"}, std::chrono::milliseconds(200)),
            "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(env::kCommandTimeLimit, std::chrono::seconds(20));
}

// ---- Processor ---------------------------------------------------------------------------------

TEST(CpuProbes, VendorCodeAndModel) {
  struct Case {
    const char* name;
    probe::CpuidTable cpuid;
    int32_t vendor;
    std::string model;  // starts as "previous"
  };
  // The second SetVendor argument matters: with 0 the result is kCpuVendorNone even though the
  // vendor text is a known one. A vendor that is present but not recognised gives kCpuVendorOther
  // instead.
  const Case cases[] = {
      {"no leaves", probe::CpuidTable(), env::kCpuVendorNone, "previous"},
      {"leaf 0 only", probe::CpuidTable().SetVendor("GenuineIntel", 0), env::kCpuVendorNone, "previous"},
      {"intel", probe::CpuidTable().SetVendor("GenuineIntel", 0x16).SetBrand("Intel(R) Core(TM) i5"),
       env::kCpuVendorIntel, "Intel(R) Core(TM) i5"},
      {"amd", probe::CpuidTable().SetVendor("AuthenticAMD", 0x10).SetBrand("AMD EPYC"), env::kCpuVendorAmd, "AMD EPYC"},
      {"other without brand", probe::CpuidTable().SetVendor("CentaurHauls", 1), env::kCpuVendorOther, "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with values that no probe result uses, so the test sees that vendor is
    // always written, while model keeps its old text when there is no brand string.
    int32_t vendor = 99;
    std::string model = "previous";
    env::GetCpuInfo(c.cpuid, vendor, model);
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(model, c.model);
  }
}

// Support has three values: 1 for yes, 0 for no and -1 for a vendor whose feature bits are not
// interpreted. The vendor decides which bit is read, so the third processor stays at -1 with both
// bits set.
TEST(CpuProbes, VirtualisationRules) {
  probe::CpuFacts intel, amd, other;
  intel.vendor = "GenuineIntel";
  amd.vendor = "AuthenticAMD";
  other.vendor = "HygonGenuine";
  other.vmx = other.svm = true;
  EXPECT_EQ(env::VtSupportOf(intel), 0);
  intel.vmx = true;
  EXPECT_EQ(env::VtSupportOf(intel), 1);
  amd.vmx = true;  // VT-x bits mean nothing on AMD
  EXPECT_EQ(env::VtSupportOf(amd), 0);
  amd.svm = true;
  EXPECT_EQ(env::VtSupportOf(amd), 1);
  EXPECT_EQ(env::VtSupportOf(other), -1);

  // The parser looks for the upper-case words anywhere in the text, so the padding and the doubled
  // carriage return do no harm. Lower-case "true" or no output means unknown, -1.
  const std::pair<const char*, int32_t> outputs[] = {
      {"HypervisorPresent  \r\r\nTRUE               \r\r\n", 1},
      {"HypervisorPresent\r\nFALSE\r\n", 0},
      {"TRUE FALSE", 0},  // FALSE is tested first
      {"HypervisorPresent\r\ntrue\r\n", -1},
      {"", -1},
  };
  for (const auto& [text, want] : outputs) EXPECT_EQ(env::ParseHypervisorOutput(text), want) << text;

  struct Case {
    int32_t hyperv, support;
    bool firmware;
    int32_t want;
  };
  // The rows read hypervisor, support, firmware, result, and the checks apply in that order. A
  // running hypervisor gives 1 whatever the rest says; otherwise unknown support gives -1;
  // otherwise the result is 1 only if support and firmware both say yes. So {-1, 0, true} gives 0:
  // an unknown hypervisor state does not make the result unknown.
  const Case states[] = {
      {1, -1, false, 1}, {1, 0, false, 1}, {0, -1, true, -1}, {-1, -1, true, -1},
      {0, 1, true, 1},   {0, 1, false, 0}, {-1, 0, true, 0},  {0, 0, false, 0},
  };
  for (const auto& c : states) {
    EXPECT_EQ(env::VtStateOf(c.hyperv, c.support, c.firmware), c.want) << c.hyperv << " " << c.support << " " << c.firmware;
  }
}

// The process-wide answers are computed once: a changed machine.json is not seen again. Run in a
// fresh process so that no earlier test has filled them.
TEST(CpuProbesDeathTest, AnswersAreComputedOncePerProcess) {
  // In this style googletest starts the test binary again for the child instead of just forking,
  // so the child does not inherit answers already held in the parent's memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      // The body returns its code so that the system root is removed before the child exits.
      std::exit([&] {
        TestSysroot root;
        root.WriteMachine({{"hyperv", true}, {"cpu", {{"vendor", "GenuineIntel"}, {"vmx", true}}}});
        std::vector<std::thread> threads;
        std::atomic<int> ones{0};
        // Eight threads compete for the first computation. Each adds 1 only if it saw both answers
        // as 1, so a total of 8 means that none of them read a half-finished value.
        for (int i = 0; i < 8; ++i)
          threads.emplace_back([&] { ones += env::GetHyperVState() == 1 && env::GetVtSupport() == 1; });
        for (auto& t : threads) t.join();
        // The record now says the opposite: no hypervisor, and another vendor without its feature
        // bit. GetVtState is first called after this change, so its 1 shows that it builds on the
        // kept answers and not on the new record.
        root.WriteMachine({{"hyperv", false}, {"cpu", {{"vendor", "AuthenticAMD"}}}});
        const bool kept = ones == 8 && env::GetHyperVState() == 1 && env::GetVtSupport() == 1 && env::GetVtState() == 1;
        // The exit code is what carries the result to the parent, which expects 0. A failed EXPECT
        // inside the child would not be reported there.
        return kept ? 0 : 1;
      }()),
      ::testing::ExitedWithCode(0), "");
}

TEST(CpuProbesDeathTest, UnknownVendorWithoutHypervisor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      std::exit([&] {
        TestSysroot root;
        // The vmx bit is set but must be ignored for this vendor, so support is -1, and with no
        // hypervisor the state is -1 as well. This needs a child of its own because the answers
        // cannot be reset within a process.
        root.WriteMachine({{"hyperv", false}, {"cpu", {{"vendor", "CentaurHauls"}, {"vmx", true}}}});
        return env::GetHyperVState() == 0 && env::GetVtSupport() == -1 && env::GetVtState() == -1 ? 0 : 1;
      }()),
      ::testing::ExitedWithCode(0), "");
}

// No machine record is written here, so the answers are compared with what the real host reports.
// Because they are kept per process, a GetHyperVState call on a made-up record earlier in the same
// process would decide this result; the two tests above make theirs in a child.
TEST(CpuProbes, ThisMachine) {
  TestSysroot root;
  std::ifstream in("/proc/cpuinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string info = ss.str();
  // The leading space makes this match the word as an entry in the flags list.
  const bool hypervisor = info.find(" hypervisor") != std::string::npos;
  EXPECT_EQ(env::GetHyperVState(), hypervisor ? 1 : 0);
  // Only this direction can be checked: a hypervisor forces the state to 1, while without one it
  // depends on firmware settings that the test cannot know.
  if (hypervisor) {
    EXPECT_EQ(env::GetVtState(), 1);
  }
  int32_t vendor = -5;
  std::string model;
  env::GetCpuInfo(vendor, model);
  if (info.find("GenuineIntel") != std::string::npos) {
    EXPECT_EQ(vendor, env::kCpuVendorIntel);
  } else if (info.find("AuthenticAMD") != std::string::npos) {
    EXPECT_EQ(vendor, env::kCpuVendorAmd);
  }
  EXPECT_FALSE(model.empty());
}

// ---- System ------------------------------------------------------------------------------------

TEST(SystemProbes, ArchitectureAndVersion) {
  const std::pair<uint16_t, const char*> names[] = {
      {0, "x86"}, {5, "ARM"}, {6, "IA64"}, {9, "x64"}, {12, "ARM64"}, {1, "Unknown"}, {0xFFFF, "Unknown"}};
  for (const auto& [code, name] : names) EXPECT_EQ(env::ArchitectureName(code), name);

  TestSysroot root;
  // With no architecture in the record the probe still has to name one.
  EXPECT_NE(env::GetArchitecture(), "");
  root.WriteMachine({{"arch", "aarch64"}, {"os_version", "10.0.19045"}});
  EXPECT_EQ(env::GetArchitecture(), "ARM64");
  EXPECT_EQ(env::GetOsVersion(), "10.0.19045");
  // 70000 - 65536 = 4464, which is the build number expected below.
  root.WriteMachine({{"os_version", "10.0.70000"}});
  EXPECT_EQ(env::GetOsVersion(), "10.0.4464");  // the build's low 16 bits
  // A version that cannot be read as numbers gives an empty string, not the raw text.
  root.WriteMachine({{"os_version", "unknown"}});
  EXPECT_EQ(env::GetOsVersion(), "");
}

TEST(SystemProbes, BaseBoardVendorErasures) {
  TestSysroot root;
  // Spaces and the word "Manufacturer" are erased wherever they stand, while dots, commas and
  // hyphens stay.
  const std::pair<const char*, const char*> cases[] = {
      {"ASUSTeK COMPUTER INC.", "ASUSTeKCOMPUTERINC."},
      {"Micro-Star International Co., Ltd.", "Micro-StarInternationalCo.,Ltd."},
      {"Manufacturer Inc", "Inc"},
  };
  for (const auto& [vendor, want] : cases) {
    root.WriteMachine({{"board_vendor", vendor}});
    EXPECT_EQ(env::GetBaseBoardVendor(), want);
  }
  root.WriteMachine(json::object());
  // The record no longer names a vendor, so an empty tree stands in for the host. Otherwise the
  // board of the machine running the test could supply an answer.
  HostTree tree(root.path() / "host");
  kestrio::test::ScopedHostRoots scoped(tree.roots());
  EXPECT_EQ(env::GetBaseBoardVendor(), "");
}

// ---- Drives ------------------------------------------------------------------------------------

TEST(DriveProbes, NtfsOrRefs) {
  TestSysroot root;
  SetDrives(root, {{"C", {{"fs", "NTFS"}}}, {"D", {{"fs", "ntfs"}}}, {"E", {{"fs", "ReFS"}}}, {"F", {{"fs", "FAT32"}}},
                   {"G", {{"fs", "exFAT"}}}, {"H", {{"fs", "ext4"}}}, {"I", {{"fs", "NTFS"}, {"missing", true}}}});
  // The letter must be an upper-case one, although the file system name may be in either case. '@'
  // and '[' are the neighbours of 'A' and 'Z' in ASCII and catch a range that is off by one. The
  // ext4 drive counts as suitable, so the rule is wider than the two names in the function's name.
  const std::pair<char16_t, bool> cases[] = {
      {u'C', true},  {u'c', false}, {u'D', true},  {u'E', true},  {u'F', false}, {u'G', false},
      {u'H', true},  {u'I', false}, {u'J', false}, {u'[', false}, {u'@', false}, {u'é', false},
  };
  for (const auto& [letter, want] : cases) EXPECT_EQ(env::IsNtfsOrRefs(letter), want) << static_cast<char>(letter);
  EXPECT_EQ(env::GetVolumeFsName(u'f'), u"FAT32");  // the volume itself answers for either case
  EXPECT_EQ(env::GetVolumeFsName(u'I'), std::nullopt);
}

TEST(DriveProbes, PickDataDrive) {
  struct Case {
    const char* name;
    json drives;
    uint64_t free_bytes;
    char16_t letter;
  };
  // The choice starts as C with 0 bytes, and letters from C upwards replace it when they qualify
  // and have at least as much free space. With 5, 9 and 9 GiB on C, D and E, D replaces C and then
  // E replaces D. The same "at least" lets D with 0 bytes replace the default in the last row.
  const std::vector<Case> cases = {
      {"only C", {{"C", Ntfs(5 * kGiB)}}, 5 * kGiB, u'C'},
      {"nothing qualifies", {{"C", Ntfs(5 * kGiB, {{"fs", "FAT32"}})}}, 0, u'C'},
      {"most free wins", {{"C", Ntfs(5 * kGiB)}, {"D", Ntfs(9 * kGiB)}, {"E", Ntfs(7 * kGiB)}}, 9 * kGiB, u'D'},
      {"equal free: the later letter", {{"C", Ntfs(5 * kGiB)}, {"D", Ntfs(9 * kGiB)}, {"E", Ntfs(9 * kGiB)}}, 9 * kGiB,
       u'E'},
      {"USB, removable and FAT drives are skipped",
       {{"C", Ntfs(5 * kGiB)},
        {"D", Ntfs(90 * kGiB, {{"usb", true}})},
        {"E", Ntfs(80 * kGiB, {{"fixed", false}})},
        {"F", Ntfs(70 * kGiB, {{"fs", "exFAT"}})},
        {"G", Ntfs(60 * kGiB, {{"missing", true}})}},
       5 * kGiB, u'C'},
      {"A and B are never asked", {{"A", Ntfs(50 * kGiB)}, {"B", Ntfs(50 * kGiB)}, {"C", Ntfs(kGiB)}}, kGiB, u'C'},
      {"0 free bytes still replaces the default", {{"C", Ntfs(0, {{"fs", "FAT32"}})}, {"D", Ntfs(0)}}, 0, u'D'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row keeps drive folders of one row from being found in the next.
    TestSysroot root;
    SetDrives(root, c.drives);
    auto choice = env::PickDataDrive();
    EXPECT_EQ(choice.free_bytes, c.free_bytes);
    EXPECT_EQ(static_cast<char>(choice.drive_letter), static_cast<char>(c.letter));
  }
}

TEST(DriveProbes, PickDataDriveSkipsAReadOnlyRoot) {
  TestSysroot root;
  SetDrives(root, {{"C", Ntfs(5 * kGiB)}, {"D", Ntfs(9 * kGiB)}});
  const fs::path d = root.path() / "drive_d";
  ::chmod(d.c_str(), 0555);
  EXPECT_FALSE(env::IsDriveWritable(u'D'));
  // D has more free space than C, so C can only win because D failed the write check. Once the
  // mode is restored D wins again, which rules out any other reason.
  EXPECT_EQ(static_cast<char>(env::PickDataDrive().drive_letter), 'C');
  ::chmod(d.c_str(), 0755);
  EXPECT_EQ(static_cast<char>(env::PickDataDrive().drive_letter), 'D');
}

TEST(DriveProbes, WritableCheckNeverTouchesWhatIsThere) {
  TestSysroot root;
  SetDrives(root, {{"C", Ntfs(kGiB)}});
  const fs::path c = root.path() / "drive_c";
  EXPECT_TRUE(env::IsDriveWritable(u'C'));
  // Either case is accepted here, unlike in IsNtfsOrRefs.
  EXPECT_TRUE(env::IsDriveWritable(u'c'));
  EXPECT_FALSE(fs::exists(c / "kestrio_temp.txt"));

  // A file of that name that someone keeps, and a link planted under the name.
  WriteFile(c / "kestrio_temp.txt", "keep me");
  // The check has to succeed without opening this name for writing, since truncating or deleting
  // the file would lose its owner's text.
  EXPECT_TRUE(env::IsDriveWritable(u'C'));
  EXPECT_EQ(ReadFile(c / "kestrio_temp.txt"), "keep me");
  fs::remove(c / "kestrio_temp.txt");
  WriteFile(root.path() / "victim", "precious");
  // Writing through this link would overwrite the victim file outside the drive folder, so both
  // the target's text and the link itself are checked afterwards.
  fs::create_symlink(root.path() / "victim", c / "kestrio_temp.txt");
  EXPECT_TRUE(env::IsDriveWritable(u'C'));
  EXPECT_EQ(ReadFile(root.path() / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(c / "kestrio_temp.txt"));
  size_t left = 0;
  // Counting by prefix also catches a probe file left behind under a longer name that starts the
  // same way.
  for (const auto& e : fs::directory_iterator(c)) left += e.path().filename().string().rfind("kestrio_temp", 0) == 0;
  EXPECT_EQ(left, 1u);  // only the planted link

  EXPECT_FALSE(env::IsDriveWritable(u'Q'));
  EXPECT_FALSE(env::IsDriveWritable(u'1'));
}

TEST(DriveProbes, DiskMapAndSsdChoice) {
  struct Case {
    const char* name;
    json drives;
    bool require_fit;
    std::optional<std::pair<char16_t, uint64_t>> want;
    std::u16string ssd_letters;
  };
  auto ssd = [](int disk, uint64_t free, json extra = json::object()) {
    json d = Ntfs(free, {{"ssd", true}, {"disk", disk}});
    d.update(extra);
    return d;
  };
  // Both helpers give the disk number explicitly, because letters that share a number are grouped
  // as parts of one disk.
  auto hdd = [](int disk, uint64_t free) { return Ntfs(free, {{"ssd", false}, {"disk", disk}}); };
  // Each SSD disk first puts forward its letter with the most whole GiB, the earlier letter on a
  // tie; then the disks are compared in number order and only a larger value wins. The fit rule is
  // applied to the letter put forward, with no second try: D (80 GiB, FAT32) beats E (40 GiB) on
  // disk 1, fails the rule, and nothing is chosen. Free space is rounded down, so 20.5 GiB counts
  // as 20 and one byte under 1 GiB counts as 0, which is never chosen.
  const std::vector<Case> cases = {
      {"an SSD D: with 21 GiB free", {{"C", hdd(0, 100 * kGiB)}, {"D", ssd(1, 21 * kGiB)}}, true,
       std::make_pair(u'D', 21ull), u"D"},
      {"an SSD D: with 20 GiB free", {{"C", hdd(0, 100 * kGiB)}, {"D", ssd(1, 20 * kGiB + kGiB / 2)}}, true,
       std::make_pair(u'D', 20ull), u"D"},
      {"no SSD", {{"C", hdd(0, 100 * kGiB)}, {"D", hdd(1, 100 * kGiB)}}, true, std::nullopt, u""},
      {"equal GiB: the earlier disk", {{"C", ssd(3, 30 * kGiB)}, {"D", ssd(1, 30 * kGiB)}}, true,
       std::make_pair(u'D', 30ull), u"DC"},
      {"more GiB on a later disk", {{"C", ssd(0, 30 * kGiB)}, {"D", ssd(1, 31 * kGiB)}}, true,
       std::make_pair(u'D', 31ull), u"CD"},
      {"per disk the letter with the most GiB", {{"C", ssd(0, 30 * kGiB)}, {"D", ssd(0, 50 * kGiB)}, {"E", ssd(0, 50 * kGiB)}},
       true, std::make_pair(u'D', 50ull), u"CDE"},
      {"a USB SSD is listed but not chosen", {{"C", hdd(0, 99 * kGiB)}, {"E", ssd(2, 99 * kGiB, {{"usb", true}})}}, true,
       std::nullopt, u"E"},
      {"without the fit rule a USB SSD is chosen", {{"C", hdd(0, 99 * kGiB)}, {"E", ssd(2, 99 * kGiB, {{"usb", true}})}},
       false, std::make_pair(u'E', 99ull), u"E"},
      {"an unfit best letter hides a fitting one on its disk",
       {{"D", ssd(1, 80 * kGiB, {{"fs", "FAT32"}})}, {"E", ssd(1, 40 * kGiB)}}, true, std::nullopt, u"DE"},
      {"an SSD under 1 GiB is never chosen", {{"C", ssd(0, kGiB - 1)}}, true, std::nullopt, u"C"},
      {"removable drives and drives without a disk are not mapped",
       {{"C", ssd(0, 10 * kGiB, {{"fixed", false}})}, {"D", ssd(1, 10 * kGiB, {{"missing", true}})}}, true, std::nullopt,
       u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSysroot root;
    SetDrives(root, c.drives);
    env::FixedDriveMap map;
    auto choice = map.FindSsdDrive(c.require_fit);
    // This has to be an ASSERT: the block below reads c.want, which would be empty if only the
    // probe had found a drive.
    ASSERT_EQ(choice.has_value(), c.want.has_value());
    if (choice) {
      EXPECT_EQ(static_cast<char>(choice->drive_letter), static_cast<char>(c.want->first));
      EXPECT_EQ(choice->free_gib, c.want->second);
    }
    // The letters follow disk order first and letter order second, so C on disk 3 and D on disk 1
    // give "DC". Drives the fit rule rejects are still listed.
    EXPECT_EQ(std::u16string(map.ssd_letters().begin(), map.ssd_letters().end()), c.ssd_letters);
  }

  TestSysroot root;
  // F shares disk 0 but is not fixed, so it is left out of that disk's letters. Disk 1 has no
  // drive and gets no empty entry.
  SetDrives(root, {{"E", hdd(0, kGiB)}, {"C", hdd(0, kGiB)}, {"D", hdd(2, kGiB)}, {"F", Ntfs(kGiB, {{"fixed", false}, {"disk", 0}})}});
  env::FixedDriveMap map;
  const std::map<uint32_t, std::vector<char16_t>> want = {{0, {u'C', u'E'}}, {2, {u'D'}}};
  EXPECT_EQ(map.disk_map(), want);
}

TEST(DriveProbes, SolidStateRule) {
  struct Case {
    probe::DiskFacts disk;
    bool want;
  };
  // The fields are TRIM support, seek penalty and rotation rate, and an empty one means the query
  // failed. A disk is solid-state unless some answer speaks against it, so one bad answer
  // outweighs two good ones: {true, false, 7200} is rejected for its rate alone.
  const Case cases[] = {
      {{}, true},                     // every query failed
      {{false, {}, {}}, false},       // TRIM off
      {{true, {}, {}}, true},
      {{true, true, {}}, false},      // seek penalty
      {{{}, false, {}}, true},
      {{true, false, 7200}, false},   // ATA: 7200 rpm
      {{true, false, 1}, true},       // ATA: not rotating
      {{{}, {}, 0}, true},            // ATA: rate not reported
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(env::IsSolidState(cases[i].disk), cases[i].want) << i;
}

// A disk that answers none of the queries counts as solid-state; one that rotates does not.
TEST(DriveProbes, SsdChoiceFromFixtureSysfs) {
  for (bool rotating : {false, true}) {
    SCOPED_TRACE(rotating);
    TestSysroot root;
    HostTree tree(root.path() / "host");
    std::map<std::string, std::string> attrs;
    // On the first pass the disk has no attributes at all, so its queries stay unanswered and it
    // must be accepted as an SSD.
    if (rotating) attrs["queue/rotational"] = "1";
    auto disk = tree.AddDisk("devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "sda", attrs);
    // The folder is mapped to the partition while the attribute belongs to the disk, so the probe
    // has to get from sda1 to its parent.
    tree.MapFolder(root.path() / "drive_c", tree.AddPartition(disk, "sda1"));
    // The row gives no "ssd", "disk" or "usb" value, which leaves those answers to the device
    // tree. Ntfs() would have set "usb" to false.
    SetDrives(root, {{"C", {{"fs", "NTFS"}, {"fixed", true}, {"free_bytes", 64 * kGiB}}}});
    kestrio::test::ScopedHostRoots scoped(tree.roots());
    env::FixedDriveMap map;
    EXPECT_EQ(map.disk_map().size(), 1u);
    auto choice = map.FindSsdDrive(true);
    EXPECT_EQ(choice.has_value(), !rotating);
    EXPECT_EQ(map.ssd_letters().size(), rotating ? 0u : 1u);
    EXPECT_FALSE(env::IsUsbDrive(u'C'));
  }
}

TEST(DriveProbes, UsbFromTableAndFromSysfs) {
  TestSysroot root;
  // F has no "usb" entry, so its answer can come from the device tree added below, while C and E
  // are settled by the table.
  SetDrives(root, {{"C", Ntfs(kGiB)}, {"E", Ntfs(kGiB, {{"usb", true}})}, {"F", {{"fs", "NTFS"}}}});
  EXPECT_FALSE(env::IsUsbDrive(u'C'));
  EXPECT_TRUE(env::IsUsbDrive(u'E'));
  EXPECT_FALSE(env::IsUsbDrive(u'G'));
  HostTree tree(root.path() / "host");
  // The usb3 part of the device path marks this as a USB disk. Its rotation attribute has no
  // bearing on that.
  auto disk = tree.AddDisk("devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0", "sdc",
                           {{"queue/rotational", "0"}});
  tree.MapFolder(root.path() / "drive_f", disk);
  kestrio::test::ScopedHostRoots scoped(tree.roots());
  EXPECT_TRUE(env::IsUsbDrive(u'F'));
  EXPECT_FALSE(env::IsUsbDrive(u'C'));  // its table entry says no
}

// ---- Security products -------------------------------------------------------------------------

TEST(SecurityProducts, FlagSum) {
  struct Case {
    std::vector<std::u16string> names;
    int32_t want;
  };
  // Each product has its own decimal digit, so the sum shows which ones were found: all five give
  // 11111. Names match by contained text, and one name adds one flag at most, so the name holding
  // two known words gives 100 and not 110.
  const Case cases[] = {
      {{}, 0},
      {{u"360安全卫士"}, 10},
      {{u"360安全卫士", u"360杀毒"}, 10},  // each flag once
      {{u"Guardex Antivirus", u"火绒安全软件"}, 10001},
      {{u"金山毒霸 360"}, 100},  // the earlier table row decides
      {{u"瑞星杀毒软件", u"金山毒霸", u"Guardex", u"360", u"火绒"}, 11111},
      {{u"guardex antivirus"}, 0},  // case-sensitive
      {{u"Unknown AV"}, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(env::SumSecurityFlags(cases[i].names), cases[i].want) << i;

  TestSysroot root;
  EXPECT_TRUE(env::QueryAntivirusNames().empty());
  // The empty entry is dropped, so the list holds only real names.
  root.SetMachine("antivirus", {"Guardex Antivirus", "", "火绒安全软件"});
  EXPECT_EQ(env::QueryAntivirusNames(), (std::vector<std::u16string>{u"Guardex Antivirus", u"火绒安全软件"}));
}

// ---- Power -------------------------------------------------------------------------------------

TEST(PowerProbes, MappingOfTheSystemRecord) {
  struct Case {
    const char* name;
    std::optional<probe::SystemPowerStatus> system;
    env::PowerStatus want;
  };
  const uint32_t unknown = probe::kPowerTimeUnknown;
  // The caller's defaults, with the fields a failed call must not touch set apart.
  env::PowerStatus start;
  start.ac_online = false;
  start.battery_saver = true;
  start.battery_level = 0.5;
  start.remaining_seconds = 42;
  start.ac_line_status = 7;
  start.power_strategy = 3;
  start.battery_present = true;
  // The meaning of remaining_seconds depends on the mains. On battery it is the time until empty,
  // or -1 if unknown (7200 in the two-hour row); on mains it is the time until full while
  // charging, otherwise 0, so the 1800 given for the full battery is ignored. An unknown
  // percentage of 255 becomes level 1.0. After a failed call the first four fields get defaults,
  // while the line status 7 and battery_present keep their start values.
  const std::vector<Case> cases = {
      {"desktop: percent unknown on mains", probe::SystemPowerStatus{1, 128, 255, 0, unknown, unknown},
       {true, false, 1.0, 0.0, 1, 3, false}},
      {"on battery, time unknown", probe::SystemPowerStatus{0, 0, 50, 1, unknown, unknown}, {false, true, 0.5, -1.0, 0, 3, true}},
      {"on battery, 2 hours left", probe::SystemPowerStatus{0, 2, 20, 0, 7200, unknown}, {false, false, 0.2, 7200.0, 0, 3, true}},
      {"charging, 30 minutes to full", probe::SystemPowerStatus{1, 8, 80, 0, unknown, 1800}, {true, false, 0.8, 1800.0, 1, 3, true}},
      {"full on mains", probe::SystemPowerStatus{1, 1, 100, 0, unknown, 1800}, {true, false, 1.0, 0.0, 1, 3, true}},
      {"line status unknown counts as online", probe::SystemPowerStatus{255, 255, 255, 0, unknown, unknown},
       {true, false, 1.0, 0.0, 255, 3, false}},
      {"the call failed", std::nullopt, {true, false, 1.0, 0.0, 7, 3, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env::PowerStatus s = start;
    env::ApplyPowerStatus(c.system, s);
    EXPECT_EQ(s.ac_online, c.want.ac_online);
    EXPECT_EQ(s.battery_saver, c.want.battery_saver);
    EXPECT_DOUBLE_EQ(s.battery_level, c.want.battery_level);
    EXPECT_DOUBLE_EQ(s.remaining_seconds, c.want.remaining_seconds);
    EXPECT_EQ(s.ac_line_status, c.want.ac_line_status);
    // The strategy is not part of the system record, so it must keep its start value of 3 in each
    // row.
    EXPECT_EQ(s.power_strategy, 3);
    EXPECT_EQ(s.battery_present, c.want.battery_present);
  }
}

TEST(PowerProbes, FromFixtureSysfs) {
  TestSysroot root;
  HostTree tree(root.path() / "host");
  tree.AddPowerSupply("AC", {{"type", "Mains"}, {"online", "0"}});
  tree.AddPowerSupply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "25"},
                               {"time_to_empty_now", "5400"}});
  kestrio::test::ScopedHostRoots scoped(tree.roots());
  // The values are read from text attributes this time: capacity "25" becomes 0.25, and since the
  // mains are offline the remaining time is the 5400 seconds until empty.
  env::PowerStatus s;
  env::GetPowerStatus(s);
  EXPECT_FALSE(s.ac_online);
  EXPECT_EQ(s.ac_line_status, 0);
  EXPECT_DOUBLE_EQ(s.battery_level, 0.25);
  EXPECT_DOUBLE_EQ(s.remaining_seconds, 5400.0);
  EXPECT_TRUE(s.battery_present);
}

}  // namespace
