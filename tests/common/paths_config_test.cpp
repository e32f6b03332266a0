/*
 * Checks how PathsConfig builds registry keys and folders from the product name, the shell folders
 * and the values stored in the registry. The fixture runs Init in a fresh system root before each
 * test, because the instance is shared by the whole process. Most tests then write a registry
 * value and ask the same instance again, without a new Init, to show that the answer follows the
 * registry. The V36 text is the exception: once found, it is kept.
 */
#include "common/paths_config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/utils/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::TestSysroot;

namespace {

// Each test gets a new fixture, and so an empty registry and no product folders, while paths
// refers to the one shared instance. The root is declared first, so it is in place before the
// instance is fetched and SetUp runs Init.
struct PathsTest : ::testing::Test {
  TestSysroot root;
  PathsConfig& paths = PathsConfig::Instance();
  void SetUp() override { paths.Init(u"Kestrio"); }
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  // True for a folder only; a regular file of that name does not count.
  bool Exists(const std::u16string& win) { return fs::is_directory(sysroot::ToNative(win)); }
};

}  // namespace

TEST_F(PathsTest, KeysAndFoldersOfEveryKind) {
  EXPECT_EQ(paths.product_key(), key);
  EXPECT_EQ(paths.box_key(), u"SOFTWARE\\KestrioBox");
  EXPECT_EQ(paths.EnvKey(), key + u"\\Env");
  EXPECT_EQ(paths.StoreSettingsKey(), key + u"\\Settings\\KestrioStore");

  const std::u16string install = u"C:\\Program Files\\Zanthem\\Kestrio";
  // The call itself creates the folder, as the check below shows; a maintainer should not take it
  // for a plain getter.
  EXPECT_EQ(paths.InstallPath(), install);
  EXPECT_TRUE(Exists(install)) << "created when missing";

  struct Case { ComponentType type; std::u16string reg_key; std::u16string dir; };
  // With no version stored, the folders that carry one end in 1.0.0.0. Key and folder names need
  // not match: HybridCloudRuntime lives in VrqLaunch. The box lies outside the product's key and
  // folder, and kOther has the product key but no folder.
  const Case cases[] = {
      {ComponentType::kOther, key, u""},
      {ComponentType::kStore, key + u"\\Kestrio", install + u"\\Application\\1.0.0.0"},
      {ComponentType::kBox, u"SOFTWARE\\KestrioBox", u"C:\\Program Files\\KestrioBox"},
      {ComponentType::kImage, key + u"\\Image", install + u"\\Image"},
      {ComponentType::kQlixRuntime, key + u"\\QlixRuntime", install + u"\\QlixRuntime\\1.0.0.0"},
      {ComponentType::kZorplay, key + u"\\Zorplay", install + u"\\Zorplay"},
      {ComponentType::kNubiApplet, key + u"\\NubiApplet", install + u"\\NubiApplet\\1.0.0.0"},
      {ComponentType::kHybridCloudRuntime, key + u"\\HybridCloudRuntime", install + u"\\VrqLaunch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths.RegKey(c.type), c.reg_key);
    EXPECT_EQ(paths.ComponentDir(c.type), c.dir);
    if (!c.dir.empty()) {
      EXPECT_TRUE(Exists(c.dir));
    }
  }
  // The component's version names the store client's folder.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key + u"\\Kestrio", u"Version", u"9.1.2.3"));
  // No new Init is needed: the version is read when the folder is asked for.
  EXPECT_EQ(paths.ComponentDir(ComponentType::kStore), install + u"\\Application\\9.1.2.3");

  // A stored install folder wins over the default.
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"InstallPath", u"D:\\Apps\\K"));
  EXPECT_EQ(paths.ComponentRootDir(ComponentType::kImage), u"D:\\Apps\\K\\Image");
  EXPECT_TRUE(Exists(u"D:\\Apps\\K\\Image"));

  EXPECT_EQ(paths.DataPath(), u"C:\\KestrioData");
  EXPECT_EQ(paths.DataAppDir(), u"C:\\KestrioData\\app");
  EXPECT_TRUE(Exists(u"C:\\KestrioData\\app"));
  const std::u16string temp = *sysroot::SpecialFolderW(sysroot::Folder::Temp);
  EXPECT_EQ(paths.TempDir(), temp + u"Zanthem");
  // Only the root form ends in a backslash. Code that appends a name must add its own to the other
  // forms.
  EXPECT_EQ(paths.TempSubDir(TempDirKind::kRoot), temp + u"Zanthem\\Kestrio\\");
  EXPECT_EQ(paths.TempSubDir(TempDirKind::kInstallResources), temp + u"Zanthem\\Kestrio\\install-resources");
  EXPECT_EQ(paths.TempSubDir(TempDirKind::kTips), temp + u"Zanthem\\Kestrio\\resources\\tips");
  EXPECT_TRUE(Exists(temp + u"Zanthem\\Kestrio\\resources\\tips"));
  EXPECT_EQ(paths.DbDir(), *sysroot::SpecialFolderW(sysroot::Folder::AppData) + u"\\Zanthem\\Kestrio\\db");
}

TEST_F(PathsTest, UnknownShellFoldersFallBack) {
  root.WriteMachine({{"unknown_folders", {"ProgramFiles", "AppData"}}});
  // SetUp ran Init while both folders were still known, so it must run again to see the change.
  paths.Init(u"Kestrio");
  EXPECT_EQ(paths.program_dir(), u"C:\\Program Files\\Zanthem\\Kestrio");
  // The fallback for the user's data lies under Program Files, not in a user profile.
  EXPECT_EQ(paths.user_data_dir(), u"C:\\Program Files\\Appdata\\Zanthem\\Kestrio");
  EXPECT_EQ(paths.ComponentRootDir(ComponentType::kBox), u"C:\\Program Files\\KestrioBox");
}

TEST_F(PathsTest, RegistryValuesReadOnDemand) {
  // The answers from an empty registry.
  EXPECT_EQ(paths.ChannelId(), 2000);
  EXPECT_EQ(paths.Version(), u"1.0.0.0");
  EXPECT_EQ(paths.ClientType(), -1);
  EXPECT_FALSE(paths.IsApiDebugMode());
  EXPECT_EQ(paths.ExperimentId(), "");

  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"ChannelId", u"3000");
  EXPECT_EQ(paths.ChannelId(), 2000) << "REG_SZ is not a channel";
  // 4294969296 is 2^32 + 2000, so the cut to 32 bits leaves 2000.
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 4294969296ull);
  EXPECT_EQ(paths.ChannelId(), 2000) << "low 32 bits of 4294969296";
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 2999);
  EXPECT_EQ(paths.ChannelId(), 2999);

  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ClientType", 3);
  EXPECT_EQ(paths.ClientType(), 3);
  utils::RegWriteQword(HKEY_CURRENT_USER, key, u"ClientType", 1);
  // The current user's 1 wins over the machine's 3.
  EXPECT_EQ(paths.ClientType(), 1);
  ASSERT_TRUE(paths.SetClientType(-1));
  // -1 is stored as 64 one bits, not as 0xFFFFFFFF, and in both hives, so no older value in either
  // can win.
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ClientType"), ~0ull);
  EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, key, u"ClientType"), ~0ull);

  utils::RegWriteQword(HKEY_CURRENT_USER, key, u"api_debug_mode", 0);
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"api_debug_mode", 1);
  // Unlike the client type, a 0 in the user's hive does not hide the machine's 1.
  EXPECT_TRUE(paths.IsApiDebugMode());

  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"ExperimentId", u"exp-7");
  EXPECT_EQ(paths.ExperimentId(), "exp-7");
}

TEST_F(PathsTest, V36IsCachedOnceFound) {
  // The cache lives in the process-wide instance; this test owns it while it runs.
  EXPECT_EQ(paths.CachedV36(), "");
  utils::RegWriteString(HKEY_CURRENT_USER, key, u"V36", u"first-id");
  EXPECT_EQ(paths.CachedV36(), "first-id");
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"V36", u"second-id");
  EXPECT_EQ(paths.CachedV36(), "first-id");
  EXPECT_TRUE(paths.SaveV36("saved"));
  // Saving writes to the current user's hive.
  EXPECT_EQ(utils::RegReadString(HKEY_CURRENT_USER, key, u"V36", u""), u"saved");
}

TEST_F(PathsTest, EngineInstalledNeedsVersionAndBothPrograms) {
  const std::u16string store_key = key + u"\\Kestrio";
  utils::RegWriteString(HKEY_LOCAL_MACHINE, store_key, u"Version", u"1.0.0.0");
  const std::u16string dir = u"C:\\Program Files\\Zanthem\\Kestrio\\Application\\1.0.0.0";
  // Both programs are in place, so only the version can make the answer false.
  kestrio::test::WriteFile(sysroot::ToNative(dir + u"\\KestrioStore.exe"), "x");
  kestrio::test::WriteFile(sysroot::ToNative(dir + u"\\Kestrio.exe"), "x");
  EXPECT_FALSE(paths.IsEngineInstalled()) << "version 1.0.0.0 means not installed";

  utils::RegWriteString(HKEY_LOCAL_MACHINE, store_key, u"Version", u"5.0.1.2");
  const std::u16string dir5 = u"C:\\Program Files\\Zanthem\\Kestrio\\Application\\5.0.1.2";
  kestrio::test::WriteFile(sysroot::ToNative(dir5 + u"\\KestrioStore.exe"), "x");
  EXPECT_FALSE(paths.IsEngineInstalled());
  kestrio::test::WriteFile(sysroot::ToNative(dir5 + u"\\Kestrio.exe"), "x");
  EXPECT_FALSE(paths.IsEngineInstalled()) << "the store is there, but the install never wrote its last record";
  // This is the Version value of the product key, not that of the store key set above. Its
  // presence counts, not its text.
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"Version", u"");
  EXPECT_TRUE(paths.IsEngineInstalled()) << "an empty version is still the record";
}
