// utils shell helpers: start and wait, special folders, folder creation, resource extraction.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"
#include "support/process_util.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

// Resource embedded into this test program (tests/common/tests.cmake).
constexpr int kTestResource = 7001;

// The resource was built from this source file, so its bytes are the reference for what extraction
// must write.
std::string EmbeddedBytes() { return ReadFile(std::string(KESTRIO_SOURCE_DIR) + "/tests/common/data/embedded.bin"); }

// The return value has three meanings: the program's exit code when waiting, 0 when started
// without waiting, and a Windows error code when the start fails. The settings for the child
// travel through environment variables, which are unset afterwards so later starts do not inherit
// them.
TEST(UtilsShell, ShellExecuteAndWaitReturnsExitCodeOrZeroOrError) {
  TestSysroot root;
  const std::u16string echo = sysroot::FromNativeW(FixturePath("argv_echo"));
  ::setenv("ARGV_ECHO_OUT", (root.path() / "out.json").c_str(), 1);
  ::setenv("ARGV_ECHO_EXIT", "9", 1);
  EXPECT_EQ(utils::ShellExecuteAndWait(echo, u"", true, u""), 9u);
  ::unsetenv("ARGV_ECHO_EXIT");
  ::unsetenv("ARGV_ECHO_OUT");

  ::setenv("HELPER_SLEEP_MS", "20000", 1);
  const auto t0 = std::chrono::steady_clock::now();
  // The helper sleeps for 20 seconds, so returning within 5 shows that the call did not wait for
  // it.
  EXPECT_EQ(utils::ShellExecuteAndWait(sysroot::FromNativeW(FixturePath("LongNamedTestHelper.exe")), u"", false, u""), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ::unsetenv("HELPER_SLEEP_MS");
  // The call gives back no handle, so the helper still asleep has to be found by name and stopped.
  // Other programs of that name, say from a parallel test run, must be left alone.
  for (auto& h : process::OpenProcessesByName("LongNamedTestHelper.exe")) {
    // Only the helper this test started has this test's root in its environment.
    std::string env = ReadFile("/proc/" + std::to_string(h.pid()) + "/environ");
    if (env.find(root.path().string()) != std::string::npos) h.Terminate();
  }

  // 2 is the Windows code for a file not found; it is returned for a full path and for a bare name
  // that cannot be resolved.
  EXPECT_EQ(utils::ShellExecuteAndWait(u"C:\\Program Files\\missing\\Setup.exe", u"", true, u""), 2u);
  EXPECT_EQ(utils::ShellExecuteAndWait(u"dxdiag-not-here", u"/t x", true, u""), 2u);
}

TEST(UtilsShell, GetFolderPathFollowsTheMachine) {
  TestSysroot root;
  EXPECT_EQ(utils::GetFolderPath(utils::CSIDL_APPDATA), sysroot::SpecialFolderW(sysroot::Folder::AppData));
  EXPECT_EQ(utils::GetFolderPath(utils::CSIDL_PROGRAM_FILES), u"C:\\Program Files");
  EXPECT_EQ(utils::GetFolderPath(utils::CSIDL_COMMON_DESKTOPDIRECTORY), u"C:\\Users\\Public\\Desktop");
  // An id that maps to no folder gives an empty optional, the same answer as for a known folder
  // the machine cannot supply.
  EXPECT_FALSE(utils::GetFolderPath(0x7f).has_value());

  root.SetMachine("unknown_folders", nlohmann::json::array({"AppData"}));
  EXPECT_FALSE(utils::GetFolderPath(utils::CSIDL_APPDATA).has_value());

  // Lifts the AppData block again, so the next checks depend on the folder override alone.
  root.SetMachine("unknown_folders", nlohmann::json::array());
  root.SetMachine("folders", {{"LocalAppData", "D:\\Local Data"}});
  EXPECT_FALSE(fs::exists(root.Native("D:\\Local Data")));
  // The create flag is ORed into the folder id; the check before this one shows that the folder
  // did not exist, so this call made it.
  EXPECT_EQ(utils::GetFolderPath(utils::CSIDL_LOCAL_APPDATA | utils::CSIDL_FLAG_CREATE), u"D:\\Local Data");
  EXPECT_TRUE(fs::is_directory(root.Native("D:\\Local Data")));
}

// True means that something exists at the path afterwards, not that a folder does: an existing
// regular file also gives true. A file in the middle of the path fails, as does an empty path.
TEST(UtilsShell, CreateDirectories) {
  TestSysroot root;
  EXPECT_TRUE(utils::CreateDirectories(u"C:\\a\\b\\c"));
  EXPECT_TRUE(fs::is_directory(root.Native("C:\\a\\b\\c")));
  EXPECT_TRUE(utils::CreateDirectories(u"C:\\a\\b"));  // already there
  WriteFile(root.Native("C:\\file"), "x");
  EXPECT_TRUE(utils::CreateDirectories(u"C:\\file"));  // something exists at the path
  EXPECT_FALSE(utils::CreateDirectories(u"C:\\file\\below"));
  EXPECT_FALSE(utils::CreateDirectories(u""));
}

TEST(UtilsShell, ExtractResourceWritesTheBytesAndCreatesParents) {
  TestSysroot root;
  const std::string want = EmbeddedBytes();
  // Guards the later comparisons: if the reference file could not be read, an empty text might
  // match an empty result.
  ASSERT_EQ(want.size(), 4103u);
  const auto mod = resources::SelfModule();
  EXPECT_EQ(utils::ExtractResource(mod, kTestResource, u"C:\\new\\dirs\\tool.bin", u"KTESTBIN"), 0u);
  EXPECT_EQ(ReadFile(root.Native("C:\\new\\dirs\\tool.bin")), want);

  // An existing file is replaced; a link at the name is replaced, not written through.
  WriteFile(root.Native("C:\\new\\dirs\\tool.bin"), std::string(10000, 'x'));
  // The old file's 10000 bytes are more than the resource's 4103, so a write without truncation
  // would leave a tail and show up. The lower-case type name also shows that types match without
  // regard to case.
  EXPECT_EQ(utils::ExtractResource(mod, kTestResource, u"C:\\new\\dirs\\tool.bin", u"ktestbin"), 0u);
  EXPECT_EQ(ReadFile(root.Native("C:\\new\\dirs\\tool.bin")), want);
  WriteFile(root.Native("C:\\victim"), "keep");
  fs::create_symlink(root.Native("C:\\victim"), root.Native("C:\\new\\link.bin"));
  EXPECT_EQ(utils::ExtractResource(mod, kTestResource, u"C:\\new\\link.bin", u"KTESTBIN"), 0u);
  // The link's target keeps its content and the link itself has become a regular file, so
  // extraction cannot be steered into writing elsewhere.
  EXPECT_EQ(ReadFile(root.Native("C:\\victim")), "keep");
  EXPECT_FALSE(fs::is_symlink(root.Native("C:\\new\\link.bin")));
  EXPECT_EQ(ReadFile(root.Native("C:\\new\\link.bin")), want);

  // A folder in the way is an error.
  fs::create_directories(root.Native("C:\\new\\folder.bin"));
  // 5 is the Windows code for access denied.
  EXPECT_EQ(utils::ExtractResource(mod, kTestResource, u"C:\\new\\folder.bin", u"KTESTBIN"), 5u);
}

// A missing resource also returns 0, the same as success, so callers cannot tell the two apart by
// the result. That is why each case also checks that no file appeared.
TEST(UtilsShell, ExtractResourceWithoutResourceWritesNothing) {
  TestSysroot root;
  const auto mod = resources::SelfModule();
  struct Case {
    resources::Module module;
    int id;
    const char16_t* target;
    const char16_t* type;
  };
  const Case cases[] = {
      {mod, 103, u"C:\\out\\a.bin", u"CUSTOM"},            // not held
      {mod, kTestResource, u"C:\\out\\b.bin", u"CUSTOM"},  // held under another type
      {nullptr, kTestResource, u"C:\\out\\c.bin", u"KTESTBIN"},
      {mod, 0, u"C:\\out\\d.bin", u"KTESTBIN"},
      {mod, kTestResource, u"C:\\out\\e.bin", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::ExtractResource(c.module, c.id, c.target, c.type), 0u);
    EXPECT_FALSE(fs::exists(sysroot::ToNative(std::u16string_view(c.target))));
  }
  EXPECT_EQ(utils::ExtractResource(mod, kTestResource, u"", u"KTESTBIN"), 0u);

  // The resource is really embedded, but the machine setting makes it count as not held, so the
  // outcome equals that of an unknown id.
  root.SetMachine("hidden_resources", nlohmann::json::array({kTestResource}));
  EXPECT_EQ(utils::ExtractResource(mod, kTestResource, u"C:\\out\\hidden.bin", u"KTESTBIN"), 0u);
  EXPECT_FALSE(fs::exists(root.Native("C:\\out\\hidden.bin")));
}

}  // namespace
