// Finding processes by executable name, process handles, elevation and CPU times.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"
#include "support/process_util.h"
#include "support/test_sysroot.h"
#include "support/unprivileged.h"

// Checks process lookup, handles, termination, elevation, CPU counters and GUIDs against real
// processes: the test itself and a sleeping helper. SpawnHelper starts the helper as a direct
// child and yields 0 on failure, so tests assert a positive pid before using it. They must also
// collect that child with waitpid, or it stays in the process table. Tests that change machine
// settings create a TestSysroot first and write the settings through it.
extern char** environ;

namespace {

using kestrio::test::FixturePath;
using kestrio::test::TestSysroot;

bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A sleeping helper started directly, with a chosen argv[0].
pid_t SpawnHelper(const std::string& argv0) {
  ::setenv("HELPER_SLEEP_MS", "20000", 1);
  // The file run is the same each time; only argv[0] varies, so a test can make the two names
  // differ.
  std::string path = FixturePath("LongNamedTestHelper.exe").string();
  char* argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
  pid_t pid = 0;
  // The child gets its copy of environ in this call, so the sleep time has to be set before it.
  // posix_spawn reports errors by its return value.
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  ::unsetenv("HELPER_SLEEP_MS");
  return pid;
}

// The wait is needed as much as the signal: a killed child keeps its pid as a zombie until its
// parent collects it.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FindProcesses, ByExecutableNameIgnoringCaseNotTheShortKernelName) {
  TestSysroot root;
  pid_t pid = SpawnHelper(FixturePath("LongNamedTestHelper.exe").string());
  ASSERT_GT(pid, 0);
  // The kernel's own name is cut to 15 characters; the lookup must not depend on it.
  EXPECT_TRUE(Contains(process::FindProcessesByName("longnamedtesthelper.EXE"), pid));
  EXPECT_TRUE(Contains(process::FindProcessesByName("LongNamedTestHelper.exe"), pid));
  // Neither a leading part of the name nor the name without ".exe" matches: the whole file name is
  // compared, with only case ignored.
  EXPECT_FALSE(Contains(process::FindProcessesByName("LongNamedTestHel"), pid));
  EXPECT_FALSE(Contains(process::FindProcessesByName("LongNamedTestHelper"), pid));

  auto list = process::OpenProcessesByName("LONGNAMEDTESTHELPER.EXE");
  // Another process may bear the same name, so the handle is picked by pid.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& h) { return h.pid() == pid; });
  ASSERT_NE(it, list.end());
  EXPECT_TRUE(it->Terminate());
  EXPECT_TRUE(it->WaitForExit(10000));
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(Contains(process::FindProcessesByName("LongNamedTestHelper.exe"), pid));
}

TEST(FindProcesses, ByArgvZeroWhenTheExecutableNameDiffers) {
  TestSysroot root;
  pid_t pid = SpawnHelper("/opt/somewhere/Renamed Peer.exe");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Contains(process::FindProcessesByName("renamed peer.exe"), pid));
  // One process is found under both names: the file it runs and the last part of its argv[0].
  EXPECT_TRUE(Contains(process::FindProcessesByName("LongNamedTestHelper.exe"), pid));
  EXPECT_TRUE(process::FindProcessesByName("").empty());
  EXPECT_TRUE(process::FindProcessesByName("no-such-process-kestrio.exe").empty());
  KillAndReap(pid);
}

// A helper named "KestrioStore.exe" started with exactly this environment and working folder.
pid_t SpawnStoreWithEnv(const std::filesystem::path& exe, std::vector<std::string> env, const std::string& cwd) {
  env.push_back("HELPER_SLEEP_MS=20000");
  std::vector<char*> envp, argv{const_cast<char*>(exe.c_str()), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// Lookups see only processes of this system root, whichever way a process names its root; a
// lookup from another root sees none of them.
TEST(FindProcesses, OnlyThoseOfThisSystemRoot) {
  namespace fs = std::filesystem;
  TestSysroot a;
  const fs::path root = a.path();
  const fs::path exe = root / "store" / "KestrioStore.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(FixturePath("LongNamedTestHelper.exe"), exe);
  // Homes whose default root is this root through a link.
  for (const char* sub : {"home/.local/share/kestrio", "xdg/kestrio"}) {
    fs::create_directories(root / sub);
    fs::create_directory_symlink(root, root / sub / "sysroot");
  }
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::string cwd;
    bool here;
  } cases[] = {
      {"root named", {"KESTRIO_SYSROOT=" + root.string()}, "", true},
      {"root named relative to its folder", {"KESTRIO_SYSROOT=" + root.filename().string()}, root.parent_path().string(), true},
      {"default root from XDG_DATA_HOME", {"XDG_DATA_HOME=" + (root / "xdg").string(), "HOME=/nonexistent"}, "", true},
      {"default root from HOME", {"HOME=" + (root / "home").string()}, "", true},
      {"another root", {"KESTRIO_SYSROOT=" + (root / "other").string()}, "", false},
      {"another default root", {"HOME=" + (root / "store").string()}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = SpawnStoreWithEnv(exe, c.env, c.cwd);
    ASSERT_GT(pid, 0);
    // The environment is read only after exec, so wait for the helper's own program to run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::string exe_now(4096, '\0');
      const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe_now.data(), exe_now.size());
      if (n > 0 && exe_now.substr(0, static_cast<size_t>(n)) == exe.string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Contains(process::FindProcessesByName("KestrioStore.exe"), pid), c.here);
    {
      TestSysroot b;  // a lookup from another root
      EXPECT_FALSE(Contains(process::FindProcessesByName("KestrioStore.exe"), pid));
      for (const auto& h : process::OpenProcessesByName("kestriostore.exe")) EXPECT_NE(h.pid(), pid);
    }
    KillAndReap(pid);
  }
}

TEST(ProcessHandle, OpenWaitAndClose) {
  EXPECT_FALSE(process::OpenProcess(0).valid());
  // Linux pids stay far below INT_MAX, so no process can have this one.
  EXPECT_FALSE(process::OpenProcess(INT_MAX).valid());
  process::ProcessHandle self = process::OpenProcess(::getpid());
  ASSERT_TRUE(self.valid());
  EXPECT_FALSE(self.WaitForExit(0));  // running
  process::ProcessHandle moved = std::move(self);
  // A move must leave the source invalid, so that just one handle owns the process.
  EXPECT_FALSE(self.valid());
  EXPECT_TRUE(moved.valid());
  EXPECT_EQ(moved.pid(), ::getpid());
}

TEST(ProcessHandle, AProcessOfAnotherUserCannotBeOpenedForControl) {
  KESTRIO_UNPRIVILEGED_ONLY();
  struct stat st;
  ASSERT_EQ(::stat("/proc/1", &st), 0);
  // In a container pid 1 may run as the test's own user, and a refusal could not be expected then.
  ASSERT_NE(st.st_uid, ::geteuid()) << "pid 1 belongs to this user";
  EXPECT_FALSE(process::OpenProcess(1).valid());
}

TEST(ModulePaths, ExecutableAndCodeModule) {
  auto exe = process::ExecutablePath();
  EXPECT_EQ(exe.filename(), "test_process_unit");
  // This code is linked into the executable, so its module is the executable.
  EXPECT_EQ(process::ModulePathOf(reinterpret_cast<const void*>(&process::ExecutablePath)), exe);
  EXPECT_TRUE(process::ModulePathOf(nullptr).empty());
}

TEST(Elevation, MachineFileOverridesTheEffectiveUser) {
  TestSysroot root;
  // Without a machine entry the effective user decides. Whoever runs the test, one of the two
  // entries below contradicts this result, which shows that the entry wins.
  EXPECT_EQ(process::IsElevated(), ::geteuid() == 0);
  root.SetMachine("elevated", true);
  EXPECT_TRUE(process::IsElevated());
  root.SetMachine("elevated", false);
  EXPECT_FALSE(process::IsElevated());
}

TEST(CpuTimes, ProcessAndSystemTimesMove) {
  auto sys0 = process::GetSystemTimes();
  auto me0 = process::GetProcessTimes(::getpid());
  ASSERT_TRUE(sys0 && me0);
  // As in the Windows call of this name, kernel time includes idle time, so user plus kernel is
  // the whole total.
  EXPECT_GE(sys0->kernel, sys0->idle);
  // Burn CPU until the process counters advance (10 ms ticks); on a loaded host the 60 ms of wall
  // time may hold less than a tick of this process's own time, so it goes on up to a deadline.
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(10);
  // volatile keeps the compiler from dropping the counting loop.
  volatile unsigned long x = 0;
  std::optional<process::SystemTimes> sys1;
  std::optional<process::ProcessTimes> me1;
  do {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < end) x = x + 1;
    sys1 = process::GetSystemTimes();
    me1 = process::GetProcessTimes(::getpid());
    ASSERT_TRUE(sys1 && me1);
  } while (me1->user + me1->kernel <= me0->user + me0->kernel && std::chrono::steady_clock::now() < give_up);
  EXPECT_GT(me1->user + me1->kernel, me0->user + me0->kernel);
  EXPECT_GT(sys1->user + sys1->kernel, sys0->user + sys0->kernel);
  // The machine's total grows at least as fast as one process's share of it.
  EXPECT_GE((sys1->user + sys1->kernel) - (sys0->user + sys0->kernel),
            (me1->user + me1->kernel) - (me0->user + me0->kernel));
  EXPECT_FALSE(process::GetProcessTimes(INT_MAX).has_value());
  EXPECT_FALSE(process::GetProcessTimes(0).has_value());
}

TEST(Guid, VersionFourLayoutAndFailureSeam) {
  TestSysroot root;
  process::Guid a, b;
  ASSERT_TRUE(process::NewGuid(&a));
  ASSERT_TRUE(process::NewGuid(&b));
  // The top four bits of data3 hold the version: 0x4A3F >> 12 gives 4.
  EXPECT_EQ(a.data3 >> 12, 4);
  // The top two bits must be 10, so the byte lies in 0x80 to 0xBF; 0x9C & 0xC0 gives 0x80.
  EXPECT_EQ(a.data4[0] & 0xC0, 0x80);
  EXPECT_FALSE(a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
               std::equal(a.data4, a.data4 + 8, b.data4));
  root.SetMachine("guid_fails", true);
  process::Guid z;
  // A nonzero start value shows that a failed call clears the output rather than leaving it alone.
  z.data1 = 7;
  EXPECT_FALSE(process::NewGuid(&z));
  EXPECT_EQ(z.data1, 0u);
  EXPECT_EQ(z.data3, 0u);
  EXPECT_EQ(z.data4[7], 0u);
}

}  // namespace
