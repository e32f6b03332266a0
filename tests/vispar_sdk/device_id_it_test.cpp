// The device id across processes of one program file: the fixture program vispar_devid prints
// "<id> <outcome>" (see its source for the modes).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"
#include "support/child_process.h"
#include "support/fake_sysfs.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/device_id/seq_id_generator.h"

using kestrio::test::ChildProcess;
using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using Clock = std::chrono::steady_clock;

namespace {

class DeviceIdProcesses : public ::testing::Test {
 protected:
  ~DeviceIdProcesses() override {
    // POSIX shared memory outlives the test's root: remove a cell that a killed fixture left.
    ::shm_unlink(CellName().c_str());
  }

  static std::string CellName() {
    std::string tag = ZRMacID::Md5Hex(std::filesystem::canonical(FixturePath("vispar_devid")).string());
    return "/kestrio-" + sysroot::NamespaceTag() + "-ZRGuid-" + tag.substr(0, 16);
  }
  static bool CellExists() { return std::filesystem::exists("/dev/shm" + CellName()); }

  static std::unique_ptr<ChildProcess> Start(const std::string& mode = "") {
    std::vector<std::string> args;
    if (!mode.empty()) args.push_back(mode);
    return std::make_unique<ChildProcess>(FixturePath("vispar_devid"), args);
  }

  struct Line {
    std::string id;
    std::string outcome;
  };
  static Line Parse(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value());
    if (!line) return {};
    std::smatch m;
    EXPECT_TRUE(std::regex_match(*line, m, std::regex("([0-9a-f]{32}) ([a-z-]+)"))) << *line;
    if (m.size() != 3) return {};
    return {m[1], m[2]};
  }
  // Runs one process to its end.
  static Line RunOnce() {
    auto p = Start();
    Line l = Parse(p->ReadLine());
    EXPECT_EQ(p->Wait(), 0);
    return l;
  }

  TestSysroot root_;
};

}  // namespace

TEST_F(DeviceIdProcesses, ConcurrentProcessesComputeOnceAndAgree) {
  std::vector<std::unique_ptr<ChildProcess>> procs;
  for (int i = 0; i < 6; ++i) procs.push_back(Start("--hold"));
  std::vector<Line> lines;
  for (auto& p : procs) lines.push_back(Parse(p->ReadLine()));
  int computed = 0;
  for (const Line& l : lines) {
    EXPECT_EQ(l.id, lines[0].id);
    computed += l.outcome == "computed";
    EXPECT_TRUE(l.outcome == "computed" || l.outcome == "copied") << l.outcome;
  }
  EXPECT_EQ(computed, 1);
  EXPECT_TRUE(CellExists());
  for (auto& p : procs) {
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0);
  }
  // The last one to end took the cell with it.
  EXPECT_FALSE(CellExists());

  // A later run after all have ended computes again (fresh cell) from the profile: the same id.
  Line later = RunOnce();
  EXPECT_EQ(later.outcome, "computed");
  EXPECT_EQ(later.id, lines[0].id);
  auto appdata = ZRMacID::ProfileAppDataFolder();
  ASSERT_TRUE(appdata);
  std::string profile = ReadFile(sysroot::ToNative(*appdata + "\\Zanthem\\vispar\\GlobalMgr.db"));
  EXPECT_NE(profile.find("config1=" + later.id + "\r\n"), std::string::npos) << profile;
  EXPECT_EQ(RunOnce().id, later.id);
}

// A peer that claimed the computation and stalls is waited for at most 5 s; once no process of
// the program lives, the next one starts from a clean cell.
TEST_F(DeviceIdProcesses, StalledPeerIsWaitedForAtMostFiveSeconds) {
  auto staller = Start("--stall");
  ASSERT_EQ(staller->ReadLine(), "stalled");
  auto t0 = Clock::now();
  Line waited = RunOnce();
  auto took = Clock::now() - t0;
  EXPECT_EQ(waited.outcome, "computed-after-wait");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));

  staller->CloseStdin();  // it dies with the computation still claimed
  EXPECT_EQ(staller->Wait(), 0);
  EXPECT_TRUE(CellExists());  // nobody ran the exit handler; the next first process replaces it
  t0 = Clock::now();
  Line fresh = RunOnce();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(fresh.outcome, "computed");
  EXPECT_EQ(fresh.id, waited.id);
}

// A peer killed in the middle of its computation while another process of the program lives: the
// claim stays in the cell, so newcomers wait 5 s and compute; once the survivor ends, the cell is
// clean again.
TEST_F(DeviceIdProcesses, PeerThatDiesMidComputationIsWaitedForAtMostFiveSeconds) {
  auto survivor = Start("--join-only");
  ASSERT_EQ(survivor->ReadLine(), "joined");
  auto staller = Start("--stall");
  ASSERT_EQ(staller->ReadLine(), "stalled");
  staller->Signal(SIGKILL);
  EXPECT_EQ(staller->Wait(), 128 + SIGKILL);

  auto t0 = Clock::now();
  Line waited = RunOnce();
  auto took = Clock::now() - t0;
  EXPECT_EQ(waited.outcome, "computed-after-wait");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));

  survivor->CloseStdin();
  EXPECT_EQ(survivor->Wait(), 0);
  EXPECT_FALSE(CellExists());
  Line fresh = RunOnce();
  EXPECT_EQ(fresh.outcome, "computed");
  EXPECT_EQ(fresh.id, waited.id);
}

// A peer of the same user truncating the cell, while this process computes the GUID or while it
// waits for another one's computation, gives a GUID computed here, never a SIGBUS.
TEST_F(DeviceIdProcesses, CellTruncatedByAPeerIsGivenUpWithoutASignal) {
  {
    auto p = Start("--truncate");
    EXPECT_EQ(p->ReadLine(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf computed-without-cell");
    EXPECT_EQ(p->Wait(), 0);
  }
  ::shm_unlink(CellName().c_str());
  auto staller = Start("--stall");
  ASSERT_EQ(staller->ReadLine(), "stalled");
  auto waiter = Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside its 5 s of waiting
  const int fd = ::shm_open(CellName().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ::close(fd);
  const auto t0 = Clock::now();
  Line l = Parse(waiter->ReadLine());
  EXPECT_EQ(l.outcome, "computed-without-cell");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "it stopped waiting once the cell was gone";
  EXPECT_EQ(waiter->Wait(), 0);
  staller->CloseStdin();
  EXPECT_EQ(staller->Wait(), 0);
}

// The inputs come from the machine model, so fixture trees named in machine.json reach every
// process: the ranking picks the wired adapter, a replaced adapter keeps the id through the
// profile, and replacing adapter and disk together gives a new one.
TEST_F(DeviceIdProcesses, FixtureMachineAcrossRuns) {
  kestrio::test::FakeSys sys(root_.path() / "fixture");
  sys.AddNic("lo", 1, "00:00:00:00:00:00", "", false, 772);
  sys.AddNic("wlan0", 2, "aa:00:00:00:00:01", "pci", true);
  sys.AddNic("eth0", 3, "bb:00:00:00:00:02", "pci");
  sys.AddDisk("sda", "8:0");
  sys.AddUdev("8:0", "E:ID_SERIAL_SHORT=SER1\nE:ID_MODEL=Model\nE:ID_REVISION=FW1\n");
  root_.SetMachine("host_roots", {{"sys", "fixture/sys"}, {"udev", "fixture/udev"}});
  root_.SetMachine("cpu", {{"vendor", "GenuineIntel"}, {"max_leaf", 22}, {"brand", "Test CPU"}});

  Line first = RunOnce();
  EXPECT_EQ(first.id, ZRMacID::Md5Hex("bb0000000002SER1ModelFW1"));
  EXPECT_EQ(RunOnce().id, first.id);

  sys.RemoveNic("eth0");
  sys.AddNic("eth0", 3, "cc:00:00:00:00:03", "pci");
  EXPECT_EQ(RunOnce().id, first.id);

  sys.AddUdev("8:0", "E:ID_SERIAL_SHORT=SER2\nE:ID_MODEL=Model\nE:ID_REVISION=FW1\n");
  EXPECT_EQ(RunOnce().id, ZRMacID::Md5Hex("cc0000000003SER2ModelFW1"));
}
