#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/probe/probe.h"
#include "support/test_sysroot.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrio::test::FixturePath;
using kestrio::test::TestSysroot;

const std::string kTool = FixturePath("probe_tool").string();

// Whether a process still runs (a zombie waiting for its parent counts as ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t ReadPid(const std::filesystem::path& p) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(p);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(RunCapture, CollectsStdoutAndStderr) {
  for (int n : {0, 1, 3000, 1 << 20}) {
    SCOPED_TRACE(n);
    auto r = probe::RunCapture({kTool, "bytes", std::to_string(n)}, 20s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.output.size(), static_cast<size_t>(n));
    std::string sorted = r.output;
    // Both streams arrive; the interleaving of the two is the kernel's.
    EXPECT_EQ(std::count(sorted.begin(), sorted.end(), 'a'), (n + 25) / 26);
  }
}

TEST(RunCapture, OutputPastTheCapIsNotReadAndTheProgramIsStopped) {
  // `yes` writes without end: the run stops at the cap long before its time limit, with the
  // first bytes it wrote.
  auto r = probe::RunCapture({"yes", "kestrio"}, 120s);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.cut);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  ASSERT_EQ(r.output.size(), probe::kCaptureMaxBytes);
  EXPECT_EQ(r.output.substr(0, 16), "kestrio\nkestrio\n");
  // Output under the cap is whole and not marked.
  auto small = probe::RunCapture({kTool, "bytes", "3000"}, 20s);
  EXPECT_FALSE(small.cut);
  EXPECT_EQ(small.output.size(), 3000u);
}

TEST(RunCapture, ProgramThatCannotStart) {
  TestSysroot root;
  for (auto argv : std::vector<std::vector<std::string>>{
           {"kestrio-no-such-program"}, {(root.path() / "missing.exe").string()}, {}, {""}}) {
    auto r = probe::RunCapture(argv, 5s);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.output, "");
  }
  // A text that a shell would run is a plain program name here.
  auto r = probe::RunCapture({"echo hi; touch " + (root.path() / "x").string()}, 5s);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "x"));
}

TEST(RunCapture, ChunksStopAtTheirFirstNul) {
  auto r = probe::RunCapture({kTool, "nul"}, 10s);
  EXPECT_EQ(r.output, "abcghi");
}

TEST(RunCapture, ExitCodeAndArgumentsPassUnchanged) {
  auto r = probe::RunCapture({kTool, "exit", "7"}, 10s);
  EXPECT_EQ(r.exit_code, 7);
  auto echo = probe::RunCapture({FixturePath("argv_echo").string(), "a b", "\"q\"", "", "$HOME;|"}, 10s);
  EXPECT_EQ(echo.output, R"(["a b","\"q\"","","$HOME;|"])");
}

TEST(RunCapture, OverrunIsKilledWithItsChildren) {
  TestSysroot root;
  const auto pidfile = root.path() / "child.pid";
  // On a loaded host the tool may not get as far as its child within a short limit; such a run
  // proves nothing about the output, so it is repeated with a longer limit.
  probe::CaptureResult r;
  for (const std::chrono::milliseconds limit : {300ms, 1000ms, 3000ms}) {
    std::filesystem::remove(pidfile);
    const auto t0 = Clock::now();
    r = probe::RunCapture({kTool, "group", "30000", pidfile.string()}, limit);
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 2700ms);
    if (ReadPid(pidfile) > 0) break;
  }
  EXPECT_EQ(r.output, "started\n");  // what came before the limit is kept
  const pid_t child = ReadPid(pidfile);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 100 && Alive(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(child));
}

TEST(RunCapture, ReturnsWhenTheProgramEndsEvenIfADescendantHoldsThePipe) {
  TestSysroot root;
  const auto pidfile = root.path() / "orphan.pid";
  const auto t0 = Clock::now();
  auto r = probe::RunCapture({kTool, "orphan", "5000", pidfile.string()}, 20s);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "started\n");
  if (pid_t p = ReadPid(pidfile); p > 0) ::kill(p, SIGKILL);
}

}  // namespace
