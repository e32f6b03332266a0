// Delivery across processes: events that a run could not send stay in the event store and a later
// run of the program sends them, each once; debug mode and its log, seen from a real program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/independent_decoder.h"
#include "support/peer_process.h"
#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_events_db.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrio::test::PeerProcess;
using kestrio::test::ReadFile;
using kestrio::test::ReportEvent;
using kestrio::test::ReportServer;
using kestrio::test::TestSysroot;
using vispar_test::ReadRows;
using vispar_test::WaitUntil;

namespace {

// Windows-style path handed to the peer as it stands and expected verbatim in its log. The test's
// own file access goes through root_.Native(), which maps it into the sysroot.
constexpr char kDbDir[] = "C:\\ProgramData\\Zanthem\\Kestrio\\db";

// A loopback port nobody listens on: connections to it are refused at once.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, so bind lets the kernel pick a free port and
  // getsockname reads back which one. The socket never calls listen and is closed before the
  // number is used.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// GoogleTest builds a new fixture for each test, so the settings, event store and server counts of
// one test don't carry over into another.
class PeerRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Configure(root_);
    fs::create_directories(root_.Native(kDbDir));
  }
  // The file name contains the app key, so runs under the debug key and the configured key use
  // different stores. Key "k" gives "vk_k_0e.db" under kDbDir.
  fs::path DbFile(const std::string& app_key) const {
    return root_.Native(std::string(kDbDir) + "\\vk_" + app_key + "_0e.db");
  }
  // A copy of the peer program in its own folder, where its SDK log would go.
  fs::path PeerIn(const std::string& folder) const {
    const fs::path dir = root_.path() / folder;
    fs::create_directories(dir);
    const fs::path exe = dir / "vispar_client_peer";
    fs::copy_file(kestrio::test::FixturePath("vispar_client_peer"), exe, fs::copy_options::overwrite_existing);
    return exe;
  }
  // Reads the peer's greeting; returns the value of "app_key=".
  static std::string Greeting(PeerProcess& p, std::string* device_id = nullptr) {
    // Takes the two greeting lines in either order. If a line doesn't arrive within 15 seconds the
    // loop stops and the value stays empty, which the caller's key comparison then reports. The
    // offsets 8 and 10 are the lengths of "app_key=" and "device_id=".
    std::string key, id;
    for (int i = 0; i < 2; ++i) {
      const auto line = p.ReadLine(15000);
      if (!line) break;
      if (line->rfind("app_key=", 0) == 0) key = line->substr(8);
      if (line->rfind("device_id=", 0) == 0) id = line->substr(10);
    }
    if (device_id) *device_id = id;
    return key;
  }
  // Call this before reading files the peer writes on its way out: it returns after waiting for
  // the process to exit, and expects exit code 0.
  static void Quit(PeerProcess& p) {
    p.WriteLine("quit");
    EXPECT_TRUE(p.WaitForLine("stopped", 15000));
    EXPECT_EQ(p.Wait(15000), 0);
  }

  TestSysroot root_;
  ReportServer server_;
};

}  // namespace

TEST_F(PeerRuns, EventsOfARunWhoseServerWasDownAreDeliveredOnceByALaterRun) {
  const std::string key = Vispar::ReportAppKey();
  // Replaces the port that SetUp configured. It has to be set before the first peer starts.
  root_.SetSetting("report_port", ClosedPort());
  std::string first_id;
  {
    PeerProcess first(kestrio::test::FixturePath("vispar_client_peer"),
                      {"--db-dir", kDbDir, "--events", "20", "--prefix", "a", "--wait"});
    ASSERT_EQ(Greeting(first, &first_id), key);
    ASSERT_TRUE(first.WaitForLine("reported 20", 15000));
    // Every event was tried three times in a row and is kept, no longer in any run's queue.
    EXPECT_TRUE(WaitUntil(
        [&] {
          // Polled while the peer still runs, since the attempts go on after it prints "reported
          // 20". One row short of three attempts, or still marked running, means another round.
          const auto rows = ReadRows(DbFile(key));
          if (rows.size() != 20) return false;
          for (const auto& r : rows) {
            if (r.report_count != 3 || r.running != 0) return false;
          }
          return true;
        },
        15s));
    Quit(first);
  }
  // Nothing reached the server during the first run, so whatever it counts from here on came from
  // the second.
  EXPECT_EQ(server_.Connections(), 0u);

  server_.Configure(root_);  // the server is up now
  PeerProcess second(kestrio::test::FixturePath("vispar_client_peer"),
                     {"--db-dir", kDbDir, "--events", "5", "--prefix", "b", "--fast-reload", "--wait"});
  std::string second_id;
  ASSERT_EQ(Greeting(second, &second_id), key);
  EXPECT_EQ(second_id, first_id);
  // 20 stored events with prefix a plus 5 new ones with prefix b make 25.
  ASSERT_TRUE(server_.WaitForEvents(25, 20s));
  // An empty store means no event is left over for yet another run to send again.
  EXPECT_TRUE(WaitUntil([&] { return ReadRows(DbFile(key)).empty(); }, 10s));
  Quit(second);

  // Read by the independent decoder, not the program's own reader.
  const std::vector<ReportEvent> events = kestrio::test::IndependentEvents(server_);
  std::map<std::string, int> times;  // n -> deliveries
  for (const ReportEvent& e : events) {
    ++times[e.Param("n")];
    EXPECT_EQ(e.Param("A3"), first_id);
    // The attempt count kept in the store travels with the event: "a7" arrives with 3 from the
    // failed run, "b2" with 0 because its first attempt succeeded.
    EXPECT_EQ(e.Param("report_count"), e.Param("n")[0] == 'a' ? "3" : "0") << e.Param("n");
  }
  // Must come before the loops below: times[...] inserts a missing name with count 0, which would
  // change the size.
  ASSERT_EQ(times.size(), 25u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(times["a" + std::to_string(i)], 1) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(times["b" + std::to_string(i)], 1) << i;
  // 25 events under 25 distinct names rule out duplicates, and 25 frames mean one event per frame.
  EXPECT_EQ(events.size(), 25u);
  EXPECT_EQ(server_.Frames().size(), 25u);
}

TEST_F(PeerRuns, DebugModeTakesTheDebugKeyAndWritesTheSdkLog) {
  const fs::path exe = PeerIn("debug_run");
  PeerProcess p(exe, {"--db-dir", kDbDir, "--events", "1", "--debug", "--wait"});
  std::string device_id;
  ASSERT_EQ(Greeting(p, &device_id), Vispar::ReportDebugAppKey());
  ASSERT_TRUE(server_.WaitForEvents(1, 10s));
  const std::vector<ReportEvent> events = kestrio::test::IndependentEvents(server_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].app_key, Vispar::ReportDebugAppKey());
  // An empty result alone would also fit an event that was never stored. Requiring one row ever
  // inserted shows it was written first and removed after delivery.
  EXPECT_TRUE(WaitUntil([&] { return vispar_test::RowsEverInserted(DbFile(Vispar::ReportDebugAppKey())) == 1 &&
                                     ReadRows(DbFile(Vispar::ReportDebugAppKey())).empty(); },
                        10s));
  Quit(p);

  const std::string log = ReadFile(exe.parent_path() / "vispar_report.log");
  // Taking the id from the delivered event ties the request and success lines in the log to that
  // same event.
  const std::string log_id = events[0].Param("log_id");
  // Pieces are searched for separately, so their order in the log isn't checked. Starting at "] "
  // leaves out whatever precedes it on the line.
  for (const std::string& piece : {
           std::string("] sdk init debug:true, db path:") + kDbDir + "\r\n",
           "] Live Debug Device Id: " + device_id + "\r\n",
           "] Run_Request, event_code=peer_event, log_id=" + log_id + ", event_time=",
           "] Request_Succeed, event_code=peer_event, log_id=" + log_id,
           std::string(" End...\r\n"),
       }) {
    EXPECT_NE(log.find(piece), std::string::npos) << piece << "\n" << log;
  }
}

TEST_F(PeerRuns, WithoutDebugTheConfiguredKeyIsUsedAndNothingIsLogged) {
  const fs::path exe = PeerIn("quiet_run");
  PeerProcess p(exe, {"--db-dir", kDbDir, "--events", "1", "--wait"});
  ASSERT_EQ(Greeting(p), Vispar::ReportAppKey());
  ASSERT_TRUE(server_.WaitForEvents(1, 10s));
  const std::vector<ReportEvent> events = kestrio::test::IndependentEvents(server_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].app_key, Vispar::ReportAppKey());
  EXPECT_EQ(events[0].event_code, "peer_event");
  // With no --prefix argument, n is the bare index.
  EXPECT_EQ(events[0].Param("n"), "0");
  EXPECT_TRUE(WaitUntil([&] { return ReadRows(DbFile(Vispar::ReportAppKey())).empty(); }, 10s));
  Quit(p);
  // Checked after the peer has exited, so a log created during shutdown would be caught too.
  EXPECT_FALSE(fs::exists(exe.parent_path() / "vispar_report.log"));
}
