// A component's setup program ends with the installer that started it, even when the installer
// is killed with SIGKILL: the next run must not race a setup program left over from the last one.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/packed_run_test.h"
#include "support/peer_process.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 120000;  // generous for sanitizer builds on a loaded machine

// Gone, or a zombie nobody has reaped yet (init in a container may not reap).
bool ProcessGone(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

class SetupKillTest : public PackedRunTest {
 protected:
  SetupKillTest() { channel_install_mode_ = 2; }
};

TEST_F(SetupKillTest, SetupProgramEndsWhenTheInstallerIsKilled) {
  ServeList({Package("QuorBox", 2, {{"box.bin", "box"}}, "sleep")});
  const fs::path setup_log = root_.path() / "setup.log";
  int setup_pid = 0;
  {
    PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, {"KESTRIO_SETUP_LOG=" + setup_log.string()});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(setup_log) && fs::file_size(setup_log) > 0; }, kRunMs)) << Log();
    std::string folder;
    std::istringstream(ReadFile(setup_log)) >> folder >> setup_pid;
    ASSERT_GT(setup_pid, 0);
    EXPECT_EQ(folder, "QuorBox");
    EXPECT_FALSE(ProcessGone(setup_pid));
    installer.Kill(SIGKILL);
    EXPECT_EQ(installer.Wait(kRunMs), 128 + SIGKILL);
  }
  const bool gone = WaitUntil([&] { return ProcessGone(setup_pid); }, 5000);
  EXPECT_TRUE(gone) << "the setup program " << setup_pid << " outlived the killed installer";
  if (!gone) ::kill(setup_pid, SIGKILL);
}

}  // namespace
}  // namespace kestrio::test
