#include "env/device_identity.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::TestSysroot;

namespace {

// A folder holding one variant of the library stand-in as "vorel.dll"; its Windows-form text.
// Every call gets a folder of its own: a loaded library is never unloaded, so it must not be overwritten.
std::u16string FolderWith(const TestSysroot& root, const std::string& variant, mode_t mode = 0755) {
  static int n = 0;
  const fs::path dir = root.path() / ("lib_" + variant + std::to_string(n++));
  fs::create_directories(dir);
  fs::copy_file(kestrio::test::FixturePath("libvorel_" + variant + ".so"), dir / "vorel.dll",
                fs::copy_options::none);
  ::chmod((dir / "vorel.dll").c_str(), mode);
  return sysroot::FromNativeW(dir);
}

}  // namespace

TEST(DeviceIdentity, ResultCodesOfTheLibraryVariants) {
  TestSysroot root;
  root.SetSetting("vispar_app_key", "APPKEY0123456789");
  const std::string log = (root.path() / "vorel.log").string();
  ::setenv("VOREL_LOG", log.c_str(), 1);

  struct Case { std::string variant; int32_t code; };
  const Case cases[] = {{"ok", DeviceIdentity::kOk},
                        {"no_a1", DeviceIdentity::kNoInitExport},
                        {"a1_fails", DeviceIdentity::kInitFailed}};
  for (const auto& c : cases) {
    DeviceIdentity di;
    EXPECT_EQ(di.Init({}, FolderWith(root, c.variant)), c.code) << c.variant;
  }
  DeviceIdentity missing;
  EXPECT_EQ(missing.Init({}, sysroot::FromNativeW(root.path())), DeviceIdentity::kMissing);

  // The init export gets the app key, zero, empty texts, the extra parameters as JSON and false.
  DeviceIdentity extra;
  EXPECT_EQ(extra.Init({{"b", "2"}, {"a", "x\ty"}}, FolderWith(root, "ok")), 0);
  const std::string calls = kestrio::test::ReadFile(log);
  EXPECT_NE(calls.find("a1 key=APPKEY0123456789 zero=0 e1=[] extra=[] e2=[] flag=0"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(extra=[{"a":"x\ty","b":"2"}])"), std::string::npos) << calls;
  ::unsetenv("VOREL_LOG");
}

TEST(DeviceIdentity, IdIsAskedOnceAndKept) {
  TestSysroot root;
  DeviceIdentity di;
  ASSERT_EQ(di.Init({}, FolderWith(root, "ok")), 0);
  EXPECT_STREQ(di.GetId(), "VOREL-ID-1");
  EXPECT_STREQ(di.GetId(), "VOREL-ID-1") << "a filled buffer is never asked for again";

  DeviceIdentity failing;
  ASSERT_EQ(failing.Init({}, FolderWith(root, "b_fails")), 0);
  EXPECT_STREQ(failing.GetId(), "");
  EXPECT_STREQ(failing.GetId(), "");
}

TEST(DeviceIdentity, LibraryWritableByOthersIsNotLoaded) {
  TestSysroot root;
  DeviceIdentity di;
  EXPECT_EQ(di.Init({}, FolderWith(root, "ok", 0757)), DeviceIdentity::kLoadFailed);
}

TEST(DeviceIdentity, GetDeviceIdPrefersTheRegistryCache) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Kestrio");
  // No library next to the test program: empty, and nothing is written.
  EXPECT_EQ(GetDeviceId(), "");
  EXPECT_EQ(GetDeviceId(), "");
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"V36", u"none"), u"none");
  // A cached id in the per-user hive only is answered without loading anything.
  utils::RegWriteString(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio", u"V36", u"cached-id");
  EXPECT_EQ(GetDeviceId(), "cached-id");
}

TEST(DeviceIdentity, JsonOfExtraParameters) {
  EXPECT_EQ(MapToJson({}), "{}");
  EXPECT_EQ(JsonEscape("plain"), "plain");
  EXPECT_EQ(JsonEscape("a\tb"), "a\\tb");
  EXPECT_EQ(JsonEscape("q\"\\\x1F"), "q\\\"\\\\\\u001F");
  EXPECT_EQ(JsonEscape(std::string("x\ny\0z", 5)), "x\\ny") << "copied up to the first NUL";
}
