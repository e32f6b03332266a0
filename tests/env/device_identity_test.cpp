#include "env/device_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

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

// The library runs with the installer's rights: it is loaded only when nobody but root or the
// current user could have written it or replaced it in its folder.
TEST(DeviceIdentity, LoadedOnlyWhenNobodyElseCouldHaveWrittenIt) {
  TestSysroot root;
  constexpr uid_t kOther = 65534;
  const bool is_root = ::geteuid() == 0;
  struct Case {
    const char* what;
    mode_t file_mode;
    mode_t folder_mode;
    uid_t file_owner;    // 0: leave as made
    uid_t folder_owner;  // 0: leave as made
    bool link;           // vorel.dll is a link to a good library
    int32_t code;
  };
  const Case cases[] = {
      {"plain", 0755, 0755, 0, 0, false, DeviceIdentity::kOk},
      {"writable by others", 0757, 0755, 0, 0, false, DeviceIdentity::kLoadFailed},
      {"writable by the group", 0775, 0755, 0, 0, false, DeviceIdentity::kLoadFailed},
      {"owned by another user", 0755, 0755, kOther, 0, false, DeviceIdentity::kLoadFailed},
      {"folder writable by all", 0755, 0777, 0, 0, false, DeviceIdentity::kLoadFailed},
      {"sticky folder writable by all, ours", 0755, 01777, 0, 0, false, DeviceIdentity::kOk},
      {"sticky folder writable by all, another user's", 0755, 01777, 0, kOther, false, DeviceIdentity::kLoadFailed},
      {"a link to a good library", 0755, 0755, 0, 0, true, DeviceIdentity::kLoadFailed},
  };
  for (const Case& c : cases) {
    if ((c.file_owner || c.folder_owner) && !is_root) continue;  // giving a file away takes root
    SCOPED_TRACE(c.what);
    const fs::path dir = sysroot::ToNative(FolderWith(root, "ok", c.file_mode));
    if (c.link) {
      fs::rename(dir / "vorel.dll", dir / "real.so");
      fs::create_symlink(dir / "real.so", dir / "vorel.dll");
    }
    if (c.file_owner) {
      ASSERT_EQ(::chown((dir / "vorel.dll").c_str(), c.file_owner, c.file_owner), 0);
    }
    if (c.folder_owner) {
      ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    DeviceIdentity di;
    EXPECT_EQ(di.Init({}, sysroot::FromNativeW(dir)), c.code);
    ::chmod(dir.c_str(), 0755);
  }
}

// Another user swaps what "vorel.dll" names, as fast as they can, while the installer loads it:
// either a link flipped between a good library and theirs, or their file exchanged with a good one.
// Theirs fails the checks (writable by others), so it must never be the one loaded.
TEST(DeviceIdentity, ASwappedLibraryIsNeverTheOneLoaded) {
  TestSysroot root;
  const fs::path mark = root.path() / "planted.mark";
  ::setenv("VOREL_MARK", mark.c_str(), 1);
  auto marks = [&] {
    const std::string text = kestrio::test::ReadFile(mark);
    return std::count(text.begin(), text.end(), '\n');
  };
  constexpr int kTries = 150;
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "a link flipped" : "a file exchanged");
    int planted = 0, loaded = 0;
    for (int i = 0; i < kTries; ++i) {
      // The installer's folder as a sticky folder open to all, like /tmp.
      const fs::path dir = root.path() / ("race" + std::to_string(links) + "_" + std::to_string(i));
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 01777);
      fs::copy_file(kestrio::test::FixturePath("libvorel_ok.so"), dir / "good.so");
      fs::copy_file(kestrio::test::FixturePath("libvorel_planted.so"), dir / "planted.so");
      ::chmod((dir / "good.so").c_str(), 0755);
      ::chmod((dir / "planted.so").c_str(), 0666);
      if (links) {
        fs::create_symlink(dir / "good.so", dir / "vorel.dll");
        fs::create_symlink(dir / "planted.so", dir / "other");
      } else {
        fs::rename(dir / "good.so", dir / "vorel.dll");
        fs::rename(dir / "planted.so", dir / "other");
      }
      const fs::path a = dir / "vorel.dll", b = dir / "other";
      std::atomic<bool> stop{false}, started{false};
      std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          started.store(true);
        }
      });
      while (!started.load()) std::this_thread::yield();
      const long before = marks();
      DeviceIdentity di;
      int32_t code = -1;
      if (di.Load(&code, sysroot::FromNativeW(dir))) ++loaded;
      stop = true;
      swapper.join();
      if (marks() != before) ++planted;
    }
    EXPECT_EQ(planted, 0) << "the planted library was loaded in " << planted << " of " << kTries
                          << " tries (a library loaded in " << loaded << ")";
  }
  ::unsetenv("VOREL_MARK");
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
