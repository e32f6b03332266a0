// utils process helpers on real processes: lookup by name, the single-instance mutex across
// processes, GUID texts, the CPU meter and the module names.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "common/utils/process.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/process_util.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using kestrio::test::FixturePath;
using kestrio::test::TestSysroot;
using kestrio::test::WaitForFileText;

// Starts the helper program with its environment knobs; returns its handle.
process::ProcessHandle StartHelper(const std::vector<std::pair<const char*, std::string>>& env) {
  for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);
  auto r = process::Start(sysroot::FromNative(FixturePath("LongNamedTestHelper.exe")), "", false);
  for (const auto& [k, v] : env) ::unsetenv(k);
  if (r.error != 0) return {};
  return process::OpenProcess(r.pid);
}

TEST(UtilsProcess, FindProcessIdByExeNameIgnoringCase) {
  TestSysroot root;
  auto h = StartHelper({{"HELPER_SLEEP_MS", "20000"}});
  ASSERT_TRUE(h.valid());
  EXPECT_NE(utils::FindProcessId(u"longnamedtesthelper.EXE"), 0u);
  auto list = utils::OpenProcessesByName(u"LongNamedTestHelper.exe");
  bool found = false;
  for (const auto& p : list) found = found || p.pid() == h.pid();
  EXPECT_TRUE(found);
  EXPECT_EQ(utils::FindProcessId(u"no-such-process-kestrio.exe"), 0u);
  h.Terminate();
  h.WaitForExit(10000);
}

TEST(UtilsProcess, IsAlreadyRunningAcrossProcessesAndAfterSigkill) {
  TestSysroot root;
  const fs::path first_out = root.path() / "first.txt";
  const fs::path second_out = root.path() / "second.txt";
  const fs::path third_out = root.path() / "third.txt";
  const std::string name = "KestrioInstaller.exe-2000";

  auto first = StartHelper({{"HELPER_MUTEX", name}, {"HELPER_OUT", first_out.string()}, {"HELPER_SLEEP_MS", "20000"}});
  ASSERT_TRUE(first.valid());
  ASSERT_EQ(WaitForFileText(first_out), "0");

  auto second = StartHelper({{"HELPER_MUTEX", name}, {"HELPER_OUT", second_out.string()}});
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(WaitForFileText(second_out), "1");
  EXPECT_TRUE(utils::IsAlreadyRunning(name));  // this process too sees it taken
  EXPECT_FALSE(utils::IsAlreadyRunning(name + "-other"));  // and takes another name

  ASSERT_TRUE(first.Terminate());
  ASSERT_TRUE(first.WaitForExit(10000));
  auto third = StartHelper({{"HELPER_MUTEX", name}, {"HELPER_OUT", third_out.string()}});
  ASSERT_TRUE(third.valid());
  EXPECT_EQ(WaitForFileText(third_out), "0");
}

TEST(UtilsProcess, NewGuidFormatAndFailure) {
  TestSysroot root;
  const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::string a = utils::NewGuid(), b = utils::NewGuid();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
  root.SetMachine("guid_fails", true);
  EXPECT_EQ(utils::NewGuid(), "00000000-0000-0000-0000-000000000000");
}

TEST(UtilsProcess, CpuUsageMeterNeedsTwoSamplesMoreThan250msApart) {
  TestSysroot root;
  // The helpers outlive the measurement; they are stopped at the end.
  auto busy = StartHelper({{"HELPER_BUSY_MS", "20000"}});
  auto idle = StartHelper({{"HELPER_SLEEP_MS", "20000"}});
  ASSERT_TRUE(busy.valid() && idle.valid());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the helpers' start-up
  utils::CpuUsageMeter busy_meter(static_cast<uint32_t>(busy.pid()));
  utils::CpuUsageMeter idle_meter(static_cast<uint32_t>(idle.pid()));
  EXPECT_EQ(busy_meter.Sample(), -1);
  EXPECT_EQ(idle_meter.Sample(), -1);
  EXPECT_EQ(busy_meter.Sample(), -1);  // within 250 ms: not measured again
  // One busy processor out of all of them; with at most 64 that is at least 1 percent. On a loaded
  // host the busy helper may get less than its processor for a while, so each later pair of samples
  // is a fresh measurement, tried until one shows the helper's share (or a generous deadline).
  const bool expect_share = std::thread::hardware_concurrency() <= 64;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int16_t busy_pct = -1;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    busy_pct = busy_meter.Sample();
    const int16_t idle_pct = idle_meter.Sample();
    EXPECT_GE(busy_pct, 0);
    EXPECT_LE(busy_pct, 100);
    EXPECT_EQ(idle_pct, 0);
  } while (expect_share && busy_pct < 1 && std::chrono::steady_clock::now() < deadline);
  if (expect_share) {
    EXPECT_GE(busy_pct, 1);
  }
  busy.Terminate();
  idle.Terminate();
  busy.WaitForExit(10000);
  idle.WaitForExit(10000);
}

TEST(UtilsProcess, CpuUsageMeterConcurrentAndGoneProcess) {
  utils::CpuUsageMeter gone(static_cast<uint32_t>(INT_MAX));
  EXPECT_EQ(gone.Sample(), -1);
  utils::CpuUsageMeter self(static_cast<uint32_t>(::getpid()));
  std::vector<std::thread> threads;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        int16_t v = self.Sample();
        if (v < -1 || v > 100) bad = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
}

TEST(UtilsProcess, ExeFileNameAndModuleDir) {
  TestSysroot root;
  EXPECT_EQ(utils::GetExeFileName(), u"test_common_unit");
  const fs::path exe = process::ExecutablePath();
  EXPECT_EQ(utils::GetModuleDir(), sysroot::FromNativeW(exe.parent_path()));
}

TEST(UtilsProcess, ElevationAndWindows7FromTheMachine) {
  TestSysroot root;
  EXPECT_FALSE(utils::IsWindows7());
  EXPECT_EQ(utils::IsElevated(), ::geteuid() == 0);
  root.WriteMachine({{"windows7", true}, {"elevated", false}});
  EXPECT_TRUE(utils::IsWindows7());
  EXPECT_FALSE(utils::IsElevated());
  root.WriteMachine({{"windows7", false}, {"elevated", true}});
  EXPECT_FALSE(utils::IsWindows7());
  EXPECT_TRUE(utils::IsElevated());
}

}  // namespace
