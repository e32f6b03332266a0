// Starting and opening real programs: argv as the child sees it, exit codes, start errors,
// working folders, reaping, and the desktop opener.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"
#include "support/process_util.h"
#include "support/test_sysroot.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WaitForFileText;
using kestrio::test::WaitUntilGone;
using kestrio::test::WriteFile;

// Windows-form path of a fixture program (outside every drive, so on Z:).
std::string WinFixture(const char* name) { return sysroot::FromNative(FixturePath(name)); }

// Runs argv_echo and other programs with the environment as the channel: a child inherits
// ARGV_ECHO_OUT and writes its arguments there as a JSON array, and ARGV_ECHO_EXIT picks its exit
// code. The variables belong to the whole test process, so TearDown clears them to keep one test
// from steering the next.
class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = root_.path() / "argv.json";
    ::setenv("ARGV_ECHO_OUT", out_.c_str(), 1);
    ::unsetenv("ARGV_ECHO_EXIT");
  }
  void TearDown() override {
    ::unsetenv("ARGV_ECHO_OUT");
    ::unsetenv("ARGV_ECHO_EXIT");
    ::unsetenv("HELPER_SLEEP_MS");
  }
  std::vector<std::string> EchoedArgs() {
    // With exceptions turned off, a missing or half-written file parses to a discarded value. That
    // is no array, so the comparison fails with a readable marker instead of a throw.
    auto j = nlohmann::json::parse(ReadFile(out_), nullptr, false);
    return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{"<unreadable>"};
  }

  TestSysroot root_;
  fs::path out_;
};

TEST_F(SpawnTest, ChildSeesTheSplitArgumentsAndItsExitCodeComesBack) {
  ::setenv("ARGV_ECHO_EXIT", "42", 1);
  // Each argument covers one quoting rule: a quoted path with a space, backslashes that stay as
  // they are when no quote follows, an empty argument, and an escaped quote. The last parameter
  // asks to wait, which is what makes the exit code available.
  auto r = process::Start(WinFixture("argv_echo"), R"("C:\Program Files\x" a\\b "" "q\"uote")", true);
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.exit_code, 42u);
  EXPECT_GT(r.pid, 0);
  EXPECT_EQ(EchoedArgs(), (std::vector<std::string>{"C:\\Program Files\\x", "a\\\\b", "", "q\"uote"}));
}

TEST_F(SpawnTest, StartErrorsAreWindowsCodes) {
  EXPECT_EQ(process::Start("C:\\no\\such\\program.exe", "", true).error, process::kErrorFileNotFound);
  EXPECT_EQ(process::Start("no-such-program-kestrio.exe", "", true).error, process::kErrorFileNotFound);
  // An empty program name is reported like a missing file.
  EXPECT_EQ(process::Start("", "", true).error, process::kErrorFileNotFound);
  // A folder (a file without execute permission: below).
  fs::create_directories(root_.Native("C:\\Windows"));
  EXPECT_EQ(process::Start("C:\\Windows", "", true).error, process::kErrorAccessDenied);
  // A working folder that does not exist.
  EXPECT_EQ(process::Start(WinFixture("argv_echo"), "", true, "C:\\missing").error, process::kErrorDirectory);
}

TEST_F(SpawnTest, FileWithoutExecutePermissionIsAccessDenied) {
  KESTRIO_UNPRIVILEGED_ONLY();
  WriteFile(root_.Native("C:\\plain.exe"), "not a program");
  ::chmod(root_.Native("C:\\plain.exe").c_str(), 0644);
  EXPECT_EQ(process::Start("C:\\plain.exe", "", true).error, process::kErrorAccessDenied);
}

TEST_F(SpawnTest, RunsInTheWorkingFolder) {
  ::setenv("ARGV_ECHO_OUT", "relative.json", 1);
  // The child is given a relative output name, so the file can turn up in this folder only if the
  // child really ran there.
  fs::create_directories(root_.Native("C:\\work dir"));
  auto r = process::Start(WinFixture("argv_echo"), "x", true, "C:\\work dir");
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(ReadFile(root_.Native("C:\\work dir\\relative.json")), R"(["x"])");
}

TEST_F(SpawnTest, NoWaitReturnsAtOnceAndLeavesNoZombie) {
  ::setenv("HELPER_SLEEP_MS", "20000", 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = process::Start(WinFixture("LongNamedTestHelper.exe"), "", false);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.error, 0u);
  // The child is still running, so there is no exit code yet and the field stays 0.
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_LT(took, std::chrono::seconds(5));  // far below the child's 20 s
  EXPECT_NE(kestrio::test::ProcessState(r.pid), 0);
  auto h = process::OpenProcess(r.pid);
  ASSERT_TRUE(h.valid());
  ASSERT_TRUE(h.Terminate());
  EXPECT_TRUE(h.WaitForExit(10000));
  // The test never calls waitpid here, so the pid can only disappear if the process code collects
  // the child itself.
  EXPECT_TRUE(WaitUntilGone(r.pid)) << "state " << kestrio::test::ProcessState(r.pid);

  // A child that ends on its own is collected too.
  auto quick = process::Start(WinFixture("argv_echo"), "done", false);
  ASSERT_EQ(quick.error, 0u);
  EXPECT_TRUE(WaitUntilGone(quick.pid)) << "state " << kestrio::test::ProcessState(quick.pid);
  EXPECT_EQ(WaitForFileText(out_), R"(["done"])");
}

TEST_F(SpawnTest, KilledChildGivesSignalExitCode) {
  // The child kills itself with SIGKILL through the shell-free argv route: kill is a program.
  auto r = process::Start("sh", "-c \"kill -9 $$\"", true);
  // The start itself succeeded, so the death of the child shows in the exit code and not as an
  // error.
  ASSERT_EQ(r.error, 0u);
  // A signal death is reported as 128 plus the signal number, here 137.
  EXPECT_EQ(r.exit_code, 128u + 9u);
}

TEST_F(SpawnTest, OpenSendsUrlsAndDocumentsToTheOpener) {
  // With argv_echo in the opener's place, the output file shows exactly what the opener would be
  // handed.
  root_.SetSetting("url_opener", FixturePath("argv_echo").string());
  const std::string url = "https://example.invalid/path?a=1&b=two words";
  EXPECT_EQ(process::Open(url, "ignored", false).error, 0u);
  // The space and the ampersand must not split the URL, and the parameters passed beside it must
  // not appear. The opener is not waited for, hence the polling read.
  EXPECT_EQ(WaitForFileText(out_), nlohmann::json::array({url}).dump());

  // Removing the old output keeps the next wait from reading the previous result.
  fs::remove(out_);
  WriteFile(root_.Native("C:\\docs\\read me.txt"), "text");
  EXPECT_EQ(process::Open("C:\\docs\\read me.txt", "", false).error, 0u);
  // The opener is a native program, so it gets the native path and not the C: form.
  EXPECT_EQ(WaitForFileText(out_), nlohmann::json::array({root_.Native("C:\\docs\\read me.txt").string()}).dump());

  fs::remove(out_);
  EXPECT_EQ(process::Open("C:\\docs", "", true).error, 0u);
  EXPECT_EQ(WaitForFileText(out_), nlohmann::json::array({root_.Native("C:\\docs").string()}).dump());

  // A missing document is reported as such, with no attempt to blame the opener.
  EXPECT_EQ(process::Open("C:\\docs\\missing.txt", "", false).error, process::kErrorFileNotFound);
}

TEST_F(SpawnTest, OpenStartsProgramsWithTheirParameters) {
  ::setenv("ARGV_ECHO_EXIT", "3", 1);
  // A program is started directly with its parameters split, so its own exit code comes back
  // rather than the opener's.
  auto r = process::Open(WinFixture("argv_echo"), R"(--a "1 2")", true);
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.exit_code, 3u);
  EXPECT_EQ(EchoedArgs(), (std::vector<std::string>{"--a", "1 2"}));
}

TEST_F(SpawnTest, MissingOpenerIsNoAssociation) {
  root_.SetSetting("url_opener", (root_.path() / "no-opener").string());
  EXPECT_EQ(process::OpenWithDesktop("https://example.invalid/"), process::kErrorNoAssociation);
}

}  // namespace
