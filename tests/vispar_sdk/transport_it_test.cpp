// Delivery through the whole SDK: VisparClient::Report, the transport manager, the event store
// and the TCP uploader against the loopback report server.
#include "vispar_sdk/src/report/transport_mgr.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_events_db.h"
#include "vispar_sdk/src/report/storage.h"
#include "vispar_sdk/src/report/utils/visparutils.h"
#include "vispar_sdk/src/report/vispar_client.h"
#include "vispar_sdk/src/report/vispar_request.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrio::test::ReportAnswer;
using kestrio::test::ReportEvent;
using kestrio::test::ReportServer;
using kestrio::test::TestSysroot;
using vispar_test::EventRow;
using vispar_test::ReadRows;
using vispar_test::WaitUntil;

namespace {

constexpr char kDbDir[] = "C:\\ProgramData\\Zanthem\\Kestrio\\db";

long long MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// A clock the test moves by hand: the reload interval and the store's failure stamps read it.
struct ManualClock {
  std::atomic<int64_t> steady_ms{0};
  std::atomic<int64_t> seconds{1700000000};

  Vispar::TransportClock Clock() {
    return {[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms.load())); },
            [this] { return seconds.load(); }};
  }
};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Configure(root_);
    fs::create_directories(root_.Native(kDbDir));
    Vispar::State().common_params.clear();
    Vispar::State().common_param_getters.clear();
    Vispar::utils::ResetConfigIniPathForTesting();
  }
  void TearDown() override {
    VisparClient::UninitSDK();
    TransportMgr::Instance().SetClock({});
  }

  static VisparConfig Config() {
    VisparConfig c;
    c.app_key = Vispar::ReportAppKey();
    c.channel = 1;
    c.db_dir = kDbDir;
    c.use_storage = true;
    c.uninit_wait_ms = 1000;
    return c;
  }
  fs::path DbFile() const {
    return root_.Native(std::string(kDbDir) + "\\vk_" + Vispar::ReportAppKey() + "_0e.db");
  }
  std::vector<EventRow> Rows() const { return ReadRows(DbFile()); }
  bool WaitForRows(size_t n, std::chrono::milliseconds timeout = 5s) const {
    return WaitUntil([&] { return Rows().size() == n; }, timeout);
  }

  TestSysroot root_;
  ReportServer server_;
};

}  // namespace

TEST(WorkerCount, IsTheHardwareThreadsButAtLeastThreeElseTwo) {
  const std::pair<unsigned, size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {64, 64}};
  for (const auto& [hw, n] : cases) EXPECT_EQ(Vispar::ComputeWorkerCount(hw), n) << hw;
  EXPECT_EQ(Vispar::WorkerCount(), Vispar::ComputeWorkerCount(std::thread::hardware_concurrency()));
}

TEST_F(Delivery, EventsArriveWithEverySdkKeyAndTheirRowsAreDeletedAfterAcceptance) {
  VisparClient::InitSDK(Config());
  EXPECT_TRUE(Vispar::State().transport_running);
  EXPECT_EQ(NetThreadPool::Instance().thread_count(), Vispar::WorkerCount());
  VisparClient::set_common_params({{"biz_id", "Kestrio"}, {"locale", "zh-CN"}});
  VisparClient::set_common_param_getters({{"main_version", [] { return std::string("5.1.2"); }}});
  for (int i = 0; i < 3; ++i) {
    VisparClient::Report("dt_clck", {{"n", std::to_string(i)}, {"seq", "from the caller"}}, Vispar::kPriorityNormal);
  }
  ASSERT_TRUE(server_.WaitForEvents(3, 5s));
  ASSERT_TRUE(WaitForRows(0));
  EXPECT_EQ(vispar_test::RowsEverInserted(DbFile()), 3);  // each was stored before it was sent

  const std::string device_id = VisparClient::VisparDeviceId();
  ASSERT_EQ(device_id.size(), 32u);
  std::set<std::string> seqs, log_ids, a100s, ns;
  for (const ReportEvent& e : server_.Events()) {
    SCOPED_TRACE(e.Param("n"));
    EXPECT_EQ(e.event_code, "dt_clck");
    EXPECT_EQ(e.app_key, Vispar::ReportAppKey());
    EXPECT_EQ(e.Param("event_code"), "dt_clck");
    EXPECT_EQ(e.Param("event_time"), std::to_string(e.event_time));
    EXPECT_EQ(e.Param("A34"), e.Param("event_time"));
    EXPECT_EQ(e.Param("log_version"), "1.1.2.3");
    EXPECT_EQ(e.Param("report_count"), "0");
    EXPECT_EQ(e.Param("platform"), "win");
    EXPECT_EQ(e.Param("A3"), device_id);
    EXPECT_EQ(e.Param("A50"), device_id);
    EXPECT_EQ(e.Param("A99"), "Y");
    EXPECT_EQ(e.Param("log_id").size(), 36u);
    EXPECT_EQ(e.Param("biz_id"), "Kestrio");
    EXPECT_EQ(e.Param("locale"), "zh-CN");
    EXPECT_EQ(e.Param("main_version"), "5.1.2");
    seqs.insert(e.Param("seq"));
    log_ids.insert(e.Param("log_id"));
    a100s.insert(e.Param("A100"));
    ns.insert(e.Param("n"));
  }
  EXPECT_EQ(ns, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs.count("from the caller"), 0u);
  EXPECT_EQ(log_ids.size(), 3u);
  EXPECT_EQ(a100s, (std::set<std::string>{"1", "2", "3"}));  // no INI file yet in this root
  EXPECT_EQ(server_.Connections(), 3u);

  // Nothing is left to drain, so shutdown does not wait for its budget.
  const auto t0 = std::chrono::steady_clock::now();
  VisparClient::UninitSDK();
  EXPECT_LT(MsSince(t0), 500);
  EXPECT_FALSE(Vispar::State().transport_running);
  EXPECT_EQ(NetThreadPool::Instance().thread_count(), 0u);
  const auto t1 = std::chrono::steady_clock::now();
  VisparClient::UninitSDK();
  EXPECT_LT(MsSince(t1), 50);
}

TEST_F(Delivery, EmptyAndUndecodableAnswersCountAsAcceptance) {
  server_.Script({ReportAnswer::Close(), ReportAnswer::Garbage()});
  VisparClient::InitSDK(Config());
  VisparClient::Report("first", {}, Vispar::kPriorityNormal);
  ASSERT_TRUE(server_.WaitForEvents(1, 5s));
  VisparClient::Report("second", {}, Vispar::kPriorityNormal);
  ASSERT_TRUE(server_.WaitForEvents(2, 5s));
  ASSERT_TRUE(WaitForRows(0));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server_.Connections(), 2u);  // neither was tried again
  EXPECT_EQ(vispar_test::RowsEverInserted(DbFile()), 2);
}

TEST_F(Delivery, RefusedEventGetsThreeAttemptsInARowThenOneAttemptPerReloadUnderTheBackOff) {
  ManualClock clock;
  TransportMgr::Instance().SetClock(clock.Clock());
  server_.SetAnswer(ReportAnswer::Result(-1));
  VisparClient::InitSDK(Config());
  VisparClient::Report("refused", {{"n", "7"}}, Vispar::kPriorityNormal);

  auto row_settles_at = [&](int64_t count) {
    return WaitUntil(
        [&] {
          auto rows = Rows();
          return rows.size() == 1 && rows[0].report_count == count && rows[0].running == 0;
        },
        5s);
  };
  ASSERT_TRUE(server_.WaitForEvents(3, 5s));
  ASSERT_TRUE(row_settles_at(3));
  {
    const auto events = server_.Events();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].Param("report_count"), std::to_string(i));
      EXPECT_EQ(events[i].Param("log_id"), events[0].Param("log_id"));  // the same event each time
    }
    const EventRow row = Rows()[0];
    EXPECT_EQ(row.content["report_count"], "3");
    EXPECT_EQ(row.content["n"], "7");
    EXPECT_EQ(row.last_upload_failed_time, clock.seconds.load());
  }

  // Until the reload interval has passed on the clock, nothing is tried again.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server_.Connections(), 3u);

  // Below 10 attempts the row is due at every reload: one attempt each, carrying its count.
  for (int64_t count = 4; count <= 10; ++count) {
    SCOPED_TRACE(count);
    clock.steady_ms += 5000;
    ASSERT_TRUE(server_.WaitForEvents(static_cast<size_t>(count), 5s));
    ASSERT_TRUE(row_settles_at(count));
    EXPECT_EQ(server_.Events().back().Param("report_count"), std::to_string(count - 1));
    EXPECT_EQ(server_.Connections(), static_cast<size_t>(count));
  }

  // From 10 attempts on, the row waits more than (10 - 2)^2 = 64 s after its last failure.
  const int64_t failed_at = Rows()[0].last_upload_failed_time;
  clock.seconds = failed_at + 64;
  clock.steady_ms += 5000;
  std::this_thread::sleep_for(700ms);  // past at least one worker pass and its reload
  EXPECT_EQ(server_.Connections(), 10u);
  clock.seconds = failed_at + 65;
  clock.steady_ms += 5000;
  ASSERT_TRUE(server_.WaitForEvents(11, 5s));
  ASSERT_TRUE(row_settles_at(11));
  EXPECT_EQ(server_.Events().back().Param("report_count"), "10");
}

TEST_F(Delivery, WithoutStoreEveryEventRunsToItsEndBeforeShutdownReturns) {
  // Without a store nothing is kept: an event whose three attempts fail is dropped, the others
  // are delivered after their failures, and shutdown waits for all of them (every request has
  // row id 0 here, so they are told apart by identity).
  server_.SetResponder([](const ReportEvent& e) {
    return ReportAnswer::Result(std::stoi(e.Param("report_count")) < std::stoi(e.Param("fail")) ? -1 : 0);
  });
  VisparConfig config = Config();
  config.use_storage = false;
  config.uninit_wait_ms = 20000;
  VisparClient::InitSDK(config);
  const int events = static_cast<int>(3 * Vispar::WorkerCount());
  for (int i = 0; i < events; ++i) {
    VisparClient::Report("mixed", {{"n", std::to_string(i)}, {"fail", std::to_string(i % 4)}},
                         Vispar::kPriorityNormal);
  }
  std::this_thread::sleep_for(100ms);
  VisparClient::UninitSDK();

  std::map<std::string, std::vector<std::string>> attempts;  // n -> report_count of each attempt
  for (const ReportEvent& e : server_.Events()) attempts[e.Param("n")].push_back(e.Param("report_count"));
  ASSERT_EQ(attempts.size(), static_cast<size_t>(events));
  for (int i = 0; i < events; ++i) {
    SCOPED_TRACE(i);
    const size_t expected = std::min(i % 4 + 1, 3);  // up to the accepted one, at most 3
    std::vector<std::string> counts;
    for (size_t k = 0; k < expected; ++k) counts.push_back(std::to_string(k));
    EXPECT_EQ(attempts[std::to_string(i)], counts);
  }
  EXPECT_FALSE(fs::exists(DbFile()));
}

TEST_F(Delivery, AtMostWorkerCountUploadsRunAtOnceAndShutdownWithASilentServerIsBounded) {
  server_.SetAnswer(ReportAnswer::Stall());
  VisparClient::InitSDK(Config());
  const size_t n = Vispar::WorkerCount();
  for (size_t i = 0; i < n + 3; ++i) VisparClient::Report("stalled", {{"n", std::to_string(i)}}, Vispar::kPriorityNormal);
  ASSERT_TRUE(WaitUntil([&] { return server_.Connections() == n; }, 5s));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server_.Connections(), n);

  const auto t0 = std::chrono::steady_clock::now();
  VisparClient::UninitSDK();
  const long long took = MsSince(t0);
  // The drain budget, then the uploads under way end within the stopping time-out.
  EXPECT_GE(took, 950);
  EXPECT_LT(took, 1000 + 500 + 700);
  // Nothing was accepted, so every event is still stored for a later run.
  EXPECT_EQ(Rows().size(), n + 3);
}

TEST_F(Delivery, AnHttpChannelNeverSendsAndKeepsTheRows) {
  VisparConfig config = Config();
  config.channel = 0;
  VisparClient::InitSDK(config);
  VisparClient::Report("kept", {}, Vispar::kPriorityNormal);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto rows = Rows();
        return rows.size() == 1 && rows[0].report_count == 3 && rows[0].running == 0;
      },
      5s));
  EXPECT_EQ(server_.Connections(), 0u);
}

TEST_F(Delivery, AStoreThatCannotOpenLeavesDeliveryWorking) {
  kestrio::test::WriteFile(root_.Native("C:\\ProgramData\\blocked"), "a file, not a folder");
  VisparConfig config = Config();
  config.db_dir = "C:\\ProgramData\\blocked\\db";
  VisparClient::InitSDK(config);
  VisparClient::Report("no_store", {}, Vispar::kPriorityNormal);
  ASSERT_TRUE(server_.WaitForEvents(1, 5s));
  EXPECT_EQ(server_.Events()[0].event_code, "no_store");
}

TEST_F(Delivery, RowsLeftByAnEarlierRunAreReloadedAfterTheInterval) {
  // Two rows a previous run left behind: one sendable, one whose packet cannot be built.
  Vispar::State().config = Config();
  {
    RequestStorage store;
    ASSERT_TRUE(store.Init(kDbDir, Vispar::ReportAppKey()));
    int64_t id = 0;
    ASSERT_TRUE(store.RecordRequest(MakeVisparRequest("left_over", {{"event_time", "1700000000123"}, {"n", "1"}}), false, id));
    ASSERT_TRUE(store.RecordRequest(MakeVisparRequest("", {{"n", "2"}}), false, id));
  }
  ManualClock clock;
  TransportMgr::Instance().SetClock(clock.Clock());
  VisparClient::InitSDK(Config());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server_.Connections(), 0u);  // the first reload comes one interval after the start

  clock.steady_ms += 5000;
  ASSERT_TRUE(server_.WaitForEvents(1, 5s));
  EXPECT_EQ(server_.Events()[0].event_code, "left_over");
  EXPECT_EQ(server_.Events()[0].event_time, 1700000000123);
  // The packet-less row fails three times without a network call and stays.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto rows = Rows();
        return rows.size() == 1 && rows[0].report_count == 3 && rows[0].running == 0;
      },
      5s));
  EXPECT_EQ(Rows()[0].content["n"], "2");
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(Delivery, AnEventWithoutCodeIsDroppedButTakesItsSequenceNumber) {
  VisparClient::InitSDK(Config());
  Vispar::State().event_seq = 0;
  VisparClient::Report("", {{"n", "dropped"}}, Vispar::kPriorityNormal);
  VisparClient::Report("kept", {{"n", "kept"}}, Vispar::kPriorityNormal);
  ASSERT_TRUE(server_.WaitForEvents(1, 5s));
  ASSERT_TRUE(WaitForRows(0));
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(server_.Events().size(), 1u);
  EXPECT_EQ(server_.Events()[0].Param("seq"), "1");
  EXPECT_EQ(vispar_test::RowsEverInserted(DbFile()), 1);
}

TEST_F(Delivery, ShutdownWaitsForEventsStillBeingHandedOver) {
  VisparClient::InitSDK(Config());
  std::atomic<bool> in_report{false};
  VisparClient::set_common_param_getters({{"slow", [&] {
                                             in_report = true;
                                             std::this_thread::sleep_for(300ms);
                                             return std::string("done");
                                           }}});
  // One thread is inside Report; another has announced its hand-over but not reached Report yet.
  std::thread inside([] { VisparClient::Report("inside", {}, Vispar::kPriorityNormal); });
  TransportMgr::Instance().BeginHandOver();
  std::thread announced([] {
    std::this_thread::sleep_for(150ms);
    VisparClient::Report("announced", {}, Vispar::kPriorityNormal);
    TransportMgr::Instance().EndHandOver();
  });
  ASSERT_TRUE(WaitUntil([&] { return in_report.load(); }, 5s));
  VisparClient::UninitSDK();
  inside.join();
  announced.join();
  std::set<std::string> codes;
  for (const ReportEvent& e : server_.Events()) codes.insert(e.event_code);
  EXPECT_EQ(codes, (std::set<std::string>{"inside", "announced"}));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(Delivery, ShutdownReloadsNoRowsWhileItWaitsForAHandOver) {
  // A row an earlier run left is due at the next reload. Shutdown begins while an event is
  // still being handed over, and the reload interval passes during that wait: the row is not
  // loaded or sent any more, the handed-over event still goes out.
  Vispar::State().config = Config();
  {
    RequestStorage store;
    ASSERT_TRUE(store.Init(kDbDir, Vispar::ReportAppKey()));
    int64_t id = 0;
    ASSERT_TRUE(store.RecordRequest(MakeVisparRequest("left_over", {{"n", "1"}}), false, id));
  }
  ManualClock clock;
  TransportMgr::Instance().SetClock(clock.Clock());
  VisparClient::InitSDK(Config());
  std::atomic<bool> stopping{false};
  TransportMgr::Instance().BeginHandOver();
  std::thread announced([&] {
    while (!stopping.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    clock.steady_ms += 6000;
    std::this_thread::sleep_for(500ms);  // more than one pass of the worker
    VisparClient::Report("announced", {}, Vispar::kPriorityNormal);
    TransportMgr::Instance().EndHandOver();
  });
  stopping = true;
  VisparClient::UninitSDK();
  announced.join();

  std::set<std::string> codes;
  for (const ReportEvent& e : server_.Events()) codes.insert(e.event_code);
  EXPECT_EQ(codes, (std::set<std::string>{"announced"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_code, "left_over");
  EXPECT_EQ(rows[0].running, 0);
}

TEST_F(Delivery, EachBatchOfNewEventsIsStoredInOneCommit) {
  // 200 events reported at once reach the store in a few worker passes, one commit each, not
  // one durable commit per event. The uploads stall, so nothing else writes meanwhile.
  server_.SetAnswer(ReportAnswer::Stall());
  VisparClient::InitSDK(Config());
  const int before = vispar_test::WalCommits(DbFile());
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) VisparClient::Report("batched", {{"n", std::to_string(i)}}, Vispar::kPriorityNormal);
  ASSERT_TRUE(WaitForRows(kEvents));
  const int commits = vispar_test::WalCommits(DbFile()) - before;
  EXPECT_GE(commits, 1);
  EXPECT_LE(commits, 3) << "one commit per event";
  std::set<int64_t> ids;
  for (const EventRow& row : Rows()) ids.insert(row.id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kEvents));
}
