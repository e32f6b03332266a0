#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/machine_probes.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using kestrio::test::FixturePath;
using kestrio::test::TestSysroot;
using nlohmann::json;
constexpr uint64_t kGiB = 1ull << 30;
const auto HKLM = registry::HKEY_LOCAL_MACHINE;

// The layout is filled once per process, as start-up does, before any probe thread reads it.
std::u16string ProductKey() {
  static std::once_flag once;
  std::call_once(once, [] { PathsConfig::Instance().Init(u"Kestrio"); });
  return PathsConfig::Instance().RegKey(ComponentType::kOther);
}

std::optional<uint64_t> Stored(std::u16string_view name) { return utils::RegReadQword(HKLM, ProductKey(), name); }

std::optional<uint64_t> WaitStored(std::u16string_view name, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto v = Stored(name)) return v;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// C: a rotating disk, D: a solid-state one; the install folder on `install_drive`.
void TwoDisks(TestSysroot& root, const char* install_path, bool d_is_ssd = true) {
  for (const char* d : {"drive_c", "drive_d"}) fs::create_directories(root.path() / d);
  root.WriteDrives({
      {"C", {{"path", "drive_c"}, {"fs", "NTFS"}, {"fixed", true}, {"ssd", false}, {"disk", 0}, {"free_bytes", 50 * kGiB}}},
      {"D", {{"path", "drive_d"}, {"fs", "NTFS"}, {"fixed", true}, {"ssd", d_is_ssd}, {"disk", 1}, {"free_bytes", 30 * kGiB}}},
  });
  if (install_path) {
    ASSERT_TRUE(utils::RegWriteString(HKLM, ProductKey(), u"InstallPath", utils::Utf8ToWide(install_path)));
  }
}

TEST(VdiImageDiscType, ComputedFromTheImageFoldersDrive) {
  struct Case {
    const char* name;
    const char* install_path;
    bool d_is_ssd;
    uint64_t want;
  };
  const Case cases[] = {
      {"image on the SSD", "D:\\Program Files\\Zanthem\\Kestrio", true, 1},
      {"drive letter in lower case", "d:\\Kestrio", true, 1},
      {"image on the rotating disk", "C:\\Program Files\\Zanthem\\Kestrio", true, 0},
      {"no SSD at all", "D:\\Kestrio", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSysroot root;
    TwoDisks(root, c.install_path, c.d_is_ssd);
    env::ComputeVdiImageDiscType();
    EXPECT_EQ(Stored(u"VDIImageDiscType"), c.want);
    if (c.d_is_ssd) {
      // Asking for the component folder creates it, as the path layout does.
      EXPECT_TRUE(fs::is_directory(root.Native(std::string(c.install_path) + "\\Image")));
    }
  }
}

// The getter's cache and its one thread, in a fresh process.
TEST(VdiImageDiscTypeDeathTest, StoredValueIsCachedAndTheThreadRunsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      // The body returns its code so that the system root is removed before the child exits.
      std::exit([&] {
        TestSysroot root;
        TwoDisks(root, "D:\\Kestrio");
        const int32_t first = env::GetVdiImageDiscType();  // 0, or 1 when the thread was quicker
        const auto written = WaitStored(u"VDIImageDiscType", std::chrono::seconds(10));
        bool ok = (first == 0 || first == 1) && written == 1u;
        // Still absent for the getter until it sees it, then kept even when the value changes.
        ok = ok && env::GetVdiImageDiscType() == 1;
        utils::RegWriteQword(HKLM, ProductKey(), u"VDIImageDiscType", 0);
        ok = ok && env::GetVdiImageDiscType() == 1;
        return ok ? 0 : 1;
      }()),
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      std::exit([&] {
        TestSysroot root;
        TwoDisks(root, "D:\\Kestrio");
        // A value of another type reads as absent: 0 and not cached.
        utils::RegWriteString(HKLM, ProductKey(), u"VDIImageDiscType", u"1");
        const bool first_zero = env::GetVdiImageDiscType() == 0;
        // The one thread replaces it with the computed REG_QWORD; later calls start nothing.
        std::optional<uint64_t> v;
        for (int i = 0; i < 1000 && !(v = Stored(u"VDIImageDiscType")); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        utils::RegDeleteTree(HKLM, ProductKey());
        const bool later_zero = env::GetVdiImageDiscType() == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return first_zero && v == 1u && later_zero && !Stored(u"VDIImageDiscType") ? 0 : 1;
      }()),
      ::testing::ExitedWithCode(0), "");
}

json RunProbe(const fs::path& program, int wait_ms) {
  auto r = probe::RunCapture({program.string(), std::to_string(wait_ms)}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  json j = json::parse(r.output, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.output;
  return j;
}

TEST(SecuritySoftwareType, ComputedOnlyInAStoreProcess) {
  TestSysroot root;
  root.SetMachine("antivirus", {"Guardex Antivirus", "火绒安全软件", "360安全卫士", "360杀毒"});
  // "kestriostore" in lower case still counts as the store.
  json j = RunProbe(FixturePath("kestriostore_probe.exe"), 10000);
  EXPECT_EQ(j["stored"], 10011);
  EXPECT_TRUE(j["first"] == 0 || j["first"] == 10011) << j;
  EXPECT_EQ(j["second"], 10011);
  EXPECT_EQ(Stored(u"SecuritySoftwareType"), 10011u);

  // Another process only reads what is stored.
  const fs::path reader = root.path() / "Setup.exe";
  fs::copy_file(FixturePath("kestriostore_probe.exe"), reader);
  fs::permissions(reader, fs::perms::owner_all);
  utils::RegDeleteTree(HKLM, ProductKey());
  j = RunProbe(reader, 300);
  EXPECT_EQ(j, (json{{"first", 0}, {"second", 0}, {"stored", nullptr}}));
  ASSERT_TRUE(utils::RegWriteQword(HKLM, ProductKey(), u"SecuritySoftwareType", 0x100000064ull));
  j = RunProbe(reader, 0);
  EXPECT_EQ(j["first"], 100);  // the low 32 bits
}

TEST(SecuritySoftwareType, ComputeWritesTheSum) {
  TestSysroot root;
  ProductKey();
  env::ComputeSecuritySoftwareType();
  EXPECT_EQ(Stored(u"SecuritySoftwareType"), 0u);
  root.SetMachine("antivirus", {"金山毒霸 360"});
  env::ComputeSecuritySoftwareType();
  EXPECT_EQ(Stored(u"SecuritySoftwareType"), 100u);
}

}  // namespace
