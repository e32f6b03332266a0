// The clipboard hand-over with a tool that never takes the selection (another program holds the
// clipboard, or the tool hangs): the copy returns at once, and the tool is stopped and reaped off
// the caller's thread within the take limit.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clipboard/clipboard.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::ReadFile;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;

namespace {

bool ProcessGone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

}  // namespace

TEST(ClipboardHandOver, AToolThatNeverTakesTheSelectionDoesNotHoldTheCaller) {
  TestSysroot root;
  ScopedEnv env;
  env.Set("DISPLAY", ":0");  // the tool below needs no server
  const fs::path pid_file = root.path() / "tool.pid";
  const fs::path input = root.path() / "tool.in";
  const fs::path tool = root.path() / "stuck-clip";
  {
    std::ofstream s(tool);
    // Takes the text, then never ends (as a tool waiting for a held clipboard).
    s << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '" << pid_file.string() << ".tmp' '"
      << pid_file.string() << "'\ncat > '" << input.string() << "'\nexec sleep 600\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  root.SetSetting("clipboard_program", tool.string());

  const auto t0 = std::chrono::steady_clock::now();
  const clipboard::Result r = clipboard::SetText("Diagnosis Path: x\nChannel Id: 2000\ncode-0");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, clipboard::Status::kOk);
  // At once: the tool's wait is not the caller's.
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

  // The tool got the whole text and its end, and is stopped and reaped within the take limit.
  const auto deadline = std::chrono::steady_clock::now() + clipboard::kTakeLimit + std::chrono::seconds(10);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file));
  const int pid = std::stoi(ReadFile(pid_file));
  while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ProcessGone(pid)) << "the tool is still there (or a zombie) after the take limit";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, clipboard::kTakeLimit - std::chrono::milliseconds(500));
  EXPECT_EQ(ReadFile(input), "Diagnosis Path: x\nChannel Id: 2000\ncode-0");
}
