// The running-flag reset across real processes: the fixture vispar_store_peer opens the store as
// a transport would and stays until its input ends.
#include <signal.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"
#include "support/child_process.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/storage.h"

using kestrio::test::ChildProcess;
using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;

namespace {

constexpr char kDbDir[] = "C:\\db";
constexpr char kKey[] = "PEERKEY000000001";

std::unique_ptr<ChildProcess> StartPeer(const std::string& key = kKey) {
  auto p = std::make_unique<ChildProcess>(FixturePath("vispar_store_peer"),
                                          std::vector<std::string>{kDbDir, key});
  EXPECT_EQ(p->ReadLine(), "ready 1");
  return p;
}

void Stop(std::unique_ptr<ChildProcess>& p) {
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  p.reset();
}

std::unique_ptr<SQLite::Database> Raw() {
  return std::make_unique<SQLite::Database>(
      sysroot::ToNative(RequestStorage::GetDbFilePath(kDbDir, kKey)), SQLite::OPEN_READWRITE, 2000);
}

int64_t RunningRows() {
  return Raw()->execAndGet("SELECT count(*) FROM vispar_events WHERE running = 1").getInt64();
}

}  // namespace

TEST(StoreProcesses, OnlyTheFirstLiveProcessResetsRunningRows) {
  TestSysroot root;
  std::filesystem::create_directories(sysroot::ToNative(kDbDir));
  auto first = StartPeer();
  // Rows the first process is sending.
  Raw()->exec("INSERT INTO vispar_events(event_code, priority, report_count, event_time, "
              "event_content, last_upload_failed_time, running) VALUES "
              "('a', 0, 0, 1, '{}', 0, 1), ('b', 0, 0, 1, '{}', 0, 1)");

  // A second process of the same app key leaves them alone.
  auto second = StartPeer();
  EXPECT_EQ(RunningRows(), 2);
  // So does a process that starts after the first has ended while the second lives.
  Stop(first);
  auto third = StartPeer();
  EXPECT_EQ(RunningRows(), 2);
  // Another app key is another presence (and another file).
  auto other = StartPeer("OTHERKEY00000001");
  EXPECT_EQ(RunningRows(), 2);

  // With every process of the app key gone, the next one makes the rows due again.
  Stop(second);
  Stop(third);
  auto next = StartPeer();
  EXPECT_EQ(RunningRows(), 0);

  // A process that was killed counts as gone too.
  Raw()->exec("UPDATE vispar_events SET running = 1");
  next->Signal(SIGKILL);
  next->Wait();
  auto after_kill = StartPeer();
  EXPECT_EQ(RunningRows(), 0);
  Stop(after_kill);
  Stop(other);
}

// Failures and the start-up reset reach the SDK log, named after the store's operations.
TEST(StoreProcesses, FailuresGoToTheSdkLog) {
  TestSysroot root;
  std::filesystem::create_directories(sysroot::ToNative(kDbDir));
  // A copy of the peer in a folder of its own, where its log goes.
  const auto folder = root.path() / "bin";
  std::filesystem::create_directories(folder);
  const auto peer = folder / "vispar_store_peer";
  std::filesystem::copy_file(FixturePath("vispar_store_peer"), peer);
  auto run = [&](std::vector<std::string> args, const std::string& want) {
    ChildProcess p(peer, args);
    EXPECT_EQ(p.ReadLine(), want);
    if (args.size() > 3 && args[3] == "--load") p.ReadLine();
    p.CloseStdin();
    p.Wait();
  };
  run({kDbDir, kKey}, "ready 1");  // makes the table, without a log
  Raw()->exec("INSERT INTO vispar_events(event_code, priority, report_count, event_time, "
              "event_content, last_upload_failed_time, running) VALUES ('a', 0, 0, 1, '[]', 0, 0)");
  run({kDbDir, kKey, "--log", "--load"}, "ready 1");
  run({"C:\\no\\such\\dir", kKey, "--log"}, "ready 0");

  const std::string log = ReadFile(folder / "vispar_report.log");
  EXPECT_NE(log.find("[Error][storage.cpp:RequestStorage::UpdateRequestState@:"), std::string::npos) << log;
  EXPECT_NE(log.find("] update db state........"), std::string::npos) << log;
  EXPECT_NE(log.find("[Error][storage.cpp:RequestStorage::LoadPendingRequests@:"), std::string::npos) << log;
  EXPECT_NE(log.find("] LoadPendingRequests json parse error"), std::string::npos) << log;
  EXPECT_NE(log.find("] db init error:unable to open database file, path: C:\\no\\such\\dir\\vk_" +
                     std::string(kKey) + "_0e.db"),
            std::string::npos)
      << log;
  EXPECT_EQ(Raw()->execAndGet("SELECT count(*) FROM vispar_events").getInt64(), 0);
}
