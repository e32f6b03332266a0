/*
 * Exercises RequestStorage on a real SQLite file and checks the outcome through separate raw
 * connections. The Store fixture opens one store per test, with a clock the test can set. Rows
 * enter through the store or by direct SQL, and loading hands out those that are due while setting
 * their running flag. A loaded row stays out of later loads until it is deleted or a final failure
 * clears the flag. The remaining tests cover paths, rollback, locking and concurrent use.
 */
#include "vispar_sdk/src/report/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/vispar_config.h"
#include "vispar_sdk/src/report/vispar_request.h"

using kestrio::test::TestSysroot;

namespace {

constexpr char kDbDir[] = "C:\\ProgramData\\Zanthem\\Kestrio\\db";
constexpr char kKey[] = "TESTKEY000000001";

// GoogleTest builds a new fixture for each test, so every TEST_F starts with its own sysroot,
// clock value and freshly opened store.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    Vispar::State().log_disabled = true;  // keep the SDK log out of the build folder
    // The folder has to exist before Init, which fails when its folder is missing, as
    // OpenFailureLeavesNoStore shows.
    std::filesystem::create_directories(sysroot::ToNative(kDbDir));
    store_ = std::make_unique<RequestStorage>([this] { return now_.load(); });
    ASSERT_TRUE(store_->Init(kDbDir, kKey));
  }

  std::filesystem::path DbFile() const {
    return sysroot::ToNative(RequestStorage::GetDbFilePath(kDbDir, kKey));
  }
  // A second connection to the same file, as another process would have.
  std::unique_ptr<SQLite::Database> Raw() const {
    // OPEN_READWRITE without the create flag throws if the store has not made the file, instead of
    // silently producing an empty database.
    return std::make_unique<SQLite::Database>(DbFile(), SQLite::OPEN_READWRITE);
  }

  // The event time is fixed so that tests can compare the stored value exactly.
  static std::shared_ptr<VisparRequest> Request(const std::string& code,
                                                Vispar::ParamMap params = {},
                                                int32_t priority = 0) {
    auto r = MakeVisparRequest(code, params);
    r->priority = static_cast<Vispar::RequestPriority>(priority);
    r->event_time = 1700000000123;
    return r;
  }
  // Copies the new id into the request, so the same object can later be given to UpdateRequest or
  // UpdateFailedRequest, which take no separate id.
  int64_t Record(const std::shared_ptr<VisparRequest>& r, bool running = false) {
    int64_t id = 0;
    EXPECT_TRUE(store_->RecordRequest(r, running, id));
    r->row_id = id;
    return id;
  }
  // Inserts a row directly (as a previous run, or a damaged file, left it).
  int64_t Insert(const std::string& code, const std::string& content, int64_t count = 0,
                 int64_t failed_at = 0, int running = 0, int64_t priority = 0) {
    auto db = Raw();
    SQLite::Statement s(*db,
                        "INSERT INTO vispar_events(event_code, priority, report_count, event_time, "
                        "event_content, last_upload_failed_time, running) VALUES (?,?,?,?,?,?,?)");
    s.bind(1, code);
    s.bind(2, priority);
    s.bind(3, count);
    s.bind(4, int64_t{1700000000000});
    // Binding a pointer with a length stores a blob, and the content is not checked, so broken
    // JSON can be planted.
    s.bind(5, content.data(), static_cast<int>(content.size()));
    s.bind(6, failed_at);
    s.bind(7, running);
    s.exec();
    // SQLite keeps the last row id per connection, so it must be read from the connection that did
    // the insert.
    return db->getLastInsertRowid();
  }
  // A column name cannot be a bound parameter, so it is joined into the SQL; pass only literal
  // names. The result is -1 when the row no longer exists, which tests use to prove a deletion.
  int64_t Column(int64_t id, const std::string& column) {
    auto db = Raw();
    SQLite::Statement s(*db, "SELECT " + column + " FROM vispar_events WHERE id = ?");
    s.bind(1, id);
    return s.executeStep() ? s.getColumn(0).getInt64() : -1;
  }
  int64_t Count() { return Raw()->execAndGet("SELECT count(*) FROM vispar_events").getInt64(); }
  static std::vector<int64_t> Ids(const std::vector<std::shared_ptr<VisparRequest>>& v) {
    std::vector<int64_t> ids;
    for (const auto& r : v) ids.push_back(r->row_id);
    return ids;
  }

  // Members are destroyed in reverse order, so the store goes first, while the clock its callback
  // reads and the sysroot still exist. Keep store_ last.
  TestSysroot root_;
  std::atomic<int64_t> now_{1800000000};
  std::unique_ptr<RequestStorage> store_;
};

}  // namespace

TEST(StorePaths, FileNameAndFolder) {
  TestSysroot root;
  EXPECT_EQ(RequestStorage::GetDbFilePath("C:\\db", "K"), "C:\\db\\vk_K_0e.db");
  // A trailing backslash must not be doubled, so both spellings of the folder give one path.
  EXPECT_EQ(RequestStorage::GetDbFilePath("C:\\db\\", "K"), "C:\\db\\vk_K_0e.db");
  const std::string appdata = *sysroot::SpecialFolder(sysroot::Folder::AppData);
  EXPECT_EQ(RequestStorage::GetDbFilePath("", "K"), appdata + "\\Zanthem\\vispar\\vk_K_0e.db");
  // SQLite creates a missing file but not a missing folder, so the default folder has to exist
  // once its path has been returned.
  EXPECT_TRUE(std::filesystem::is_directory(sysroot::ToNative(appdata + "\\Zanthem\\vispar")));
  // No application-data folder: the bare file name.
  root.SetMachine("unknown_folders", {"AppData"});
  EXPECT_EQ(RequestStorage::GetDbFilePath("", "K"), "vk_K_0e.db");
}

TEST_F(Store, SchemaAndJournal) {
  auto db = Raw();
  // sqlite_master keeps the text of the CREATE TABLE statement, so a change of spacing alone in
  // the store's SQL fails this check.
  EXPECT_EQ(db->execAndGet("SELECT sql FROM sqlite_master WHERE name = 'vispar_events'").getString(),
            "CREATE TABLE vispar_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
            "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
            "last_upload_failed_time INTEGER,running INTEGER)");
  // WAL mode is recorded in the database file, which is why a separate connection can see it.
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  // Opening again finds the table in place.
  RequestStorage again;
  EXPECT_TRUE(again.Init(kDbDir, kKey));
}

TEST_F(Store, OpenFailureLeavesNoStore) {
  RequestStorage bad;
  EXPECT_FALSE(bad.Init("C:\\no\\such\\folder", kKey));
  // Starts non-zero so that the reset to 0 on failure is visible.
  int64_t id = 7;
  EXPECT_FALSE(bad.RecordRequest(Request("x"), true, id));
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(bad.LoadPendingRequests().empty());
}

TEST_F(Store, ABatchIsRecordedWholeOrNotAtAll) {
  auto a = Request("a"), b = Request("b", {{"k", "v"}}), c = Request("c");
  ASSERT_TRUE(store_->RecordRequests({a, b, c}, true));
  EXPECT_GT(a->row_id, 0);
  EXPECT_EQ(b->row_id, a->row_id + 1);
  EXPECT_EQ(c->row_id, a->row_id + 2);
  auto db = Raw();
  EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM vispar_events WHERE running = 1").getInt(), 3);
  EXPECT_EQ(db->execAndGet("SELECT event_content FROM vispar_events WHERE id = " + std::to_string(b->row_id)).getString(),
            R"({"k":"v"})");

  // A row that the database refuses in the middle of a batch takes the whole batch back.
  db->exec("CREATE TRIGGER refuse BEFORE INSERT ON vispar_events WHEN NEW.event_code = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes only the failing insert and leaves the transaction open. The row for d was
  // accepted before boom, so removing it depends on the store rolling back.
  auto d = Request("d"), boom = Request("boom"), e = Request("e");
  // A stale id shows that failure resets row_id to 0 and does not merely leave it alone.
  d->row_id = 99;
  EXPECT_FALSE(store_->RecordRequests({d, boom, e}, false));
  EXPECT_EQ(d->row_id, 0);
  EXPECT_EQ(boom->row_id, 0);
  EXPECT_EQ(e->row_id, 0);
  EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM vispar_events").getInt(), 3);
  EXPECT_TRUE(store_->RecordRequests({}, false));
}

TEST_F(Store, RecordWritesTheRow) {
  // The keys are given as b, a but stored as a, b, because the parameters are written in sorted
  // order. The newline is escaped while the ampersand and the Chinese text stay as they are.
  auto r = Request("dt_clck", {{"b", "x&y\n"}, {"a", "中文"}}, 5);
  r->report_count = 2;
  int64_t id1 = Record(r, true);
  int64_t id2 = Record(Request("empty"), false);
  EXPECT_GT(id1, 0);
  EXPECT_GT(id2, id1);
  auto db = Raw();
  SQLite::Statement s(*db, "SELECT event_code, priority, report_count, event_time, "
                           "typeof(event_content), event_content, last_upload_failed_time, running "
                           "FROM vispar_events ORDER BY id");
  ASSERT_TRUE(s.executeStep());
  EXPECT_EQ(s.getColumn(0).getString(), "dt_clck");
  EXPECT_EQ(s.getColumn(1).getInt(), 5);
  EXPECT_EQ(s.getColumn(2).getInt(), 2);
  EXPECT_EQ(s.getColumn(3).getInt64(), 1700000000123);
  EXPECT_EQ(s.getColumn(4).getString(), "blob");
  EXPECT_EQ(s.getColumn(5).getString(), "{\"a\":\"中文\",\"b\":\"x&y\\n\"}");
  EXPECT_EQ(s.getColumn(6).getInt(), 0);
  EXPECT_EQ(s.getColumn(7).getInt(), 1);
  ASSERT_TRUE(s.executeStep());
  EXPECT_EQ(s.getColumn(5).getString(), "{}");
  EXPECT_EQ(s.getColumn(7).getInt(), 0);
}

TEST_F(Store, LoadReturnsDueRowsInOrderAndMarksThem) {
  // Running rows belong to a live sender and are never loaded.
  int64_t busy = Insert("busy", "{}", 0, 0, /*running=*/1, /*priority=*/9);
  std::vector<int64_t> low, high;
  for (int i = 0; i < 8; ++i) low.push_back(Record(Request("low", {{"i", std::to_string(i)}}, 0)));
  for (int i = 0; i < 4; ++i) high.push_back(Record(Request("high", {}, 3)));

  auto first = store_->LoadPendingRequests();
  std::vector<int64_t> want = high;
  // Twelve rows are due and one load takes at most ten: the four of priority 3, though recorded
  // last, then the six oldest of priority 0. The other two come with the second load.
  want.insert(want.end(), low.begin(), low.begin() + 6);
  EXPECT_EQ(Ids(first), want);  // priority first, then id; at most 10
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[4]->event_code, "low");
  EXPECT_EQ(first[4]->params, (Vispar::ParamMap{{"i", "0"}}));
  EXPECT_EQ(first[0]->priority, 3);
  EXPECT_EQ(first[0]->event_time, 1700000000123);
  EXPECT_TRUE(first[0]->params.empty());
  for (int64_t id : want) EXPECT_EQ(Column(id, "running"), 1);

  auto second = store_->LoadPendingRequests();
  EXPECT_EQ(Ids(second), (std::vector<int64_t>{low[6], low[7]}));
  EXPECT_TRUE(store_->LoadPendingRequests().empty());
  EXPECT_EQ(Column(busy, "running"), 1);
}

TEST_F(Store, RetryBackoff) {
  struct Case {
    int64_t count;
    int64_t seconds_since_failure;
    bool due;
  };
  // The failure counts below ten tried here need no wait. From ten on, the figures fit a wait that
  // must exceed (count - 2) squared seconds: 8 * 8 = 64 is too early and 65 is due, and for 20 the
  // limit is 18 * 18 = 324.
  const Case cases[] = {
      {0, 0, true},   {3, 0, true},   {9, 0, true},    {10, 64, false}, {10, 65, true},
      {11, 81, false}, {11, 82, true}, {20, 324, false}, {20, 325, true},
  };
  for (const Case& c : cases) {
    int64_t id = Insert("e", "{}", c.count, now_ - c.seconds_since_failure);
    auto loaded = store_->LoadPendingRequests();
    EXPECT_EQ(loaded.size(), c.due ? 1u : 0u)
        << "count " << c.count << " after " << c.seconds_since_failure << " s";
    if (c.due && !loaded.empty()) {
      EXPECT_EQ(loaded[0]->report_count, c.count);
    }
    // Removing the row, due or not, leaves the next case with a single row, so the size check
    // speaks for that case alone.
    EXPECT_TRUE(store_->DeleteRequest(id));
  }
}

TEST_F(Store, DeleteAndRewrites) {
  // The count is kept twice, as a column and inside the parameters, so the test changes both
  // before each rewrite.
  auto r = Request("e", {{"report_count", "0"}});
  int64_t id = Record(r, true);
  EXPECT_FALSE(store_->DeleteRequest(id + 100));

  // A retry rewrite keeps the row running; the final failure clears it.
  r->report_count = 1;
  r->params["report_count"] = "1";
  now_ = 1800000100;
  EXPECT_TRUE(store_->UpdateRequest(r));
  EXPECT_EQ(Column(id, "report_count"), 1);
  EXPECT_EQ(Column(id, "last_upload_failed_time"), 1800000100);
  EXPECT_EQ(Column(id, "running"), 1);
  // One failure needs no wait, so it is the running flag alone that holds the row back here.
  EXPECT_TRUE(store_->LoadPendingRequests().empty());

  r->report_count = 3;
  r->params["report_count"] = "3";
  now_ = 1800000200;
  EXPECT_TRUE(store_->UpdateFailedRequest(r));
  EXPECT_EQ(Column(id, "report_count"), 3);
  EXPECT_EQ(Column(id, "last_upload_failed_time"), 1800000200);
  EXPECT_EQ(Column(id, "running"), 0);
  // The clock still stands at the moment of failure, and a count of 3 has no back-off, so clearing
  // the flag makes the row due at once.
  auto loaded = store_->LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->params.at("report_count"), "3");
  EXPECT_EQ(loaded[0]->report_count, 3u);

  EXPECT_TRUE(store_->DeleteRequest(id));
  EXPECT_FALSE(store_->DeleteRequest(id));
  EXPECT_EQ(Count(), 0);
}

// A row that can never become a request again is deleted and the load goes on past it.
TEST_F(Store, UndecodableRowsAreDeletedAndTheScanGoesOn) {
  int64_t good1 = Insert("a", "{\"k\":\"1\"}");
  // Content must be a JSON object whose values are strings. The bad rows break this in four ways:
  // an array, text that is not JSON, a number value and a nested object. They lie between good
  // rows to show that the scan continues.
  int64_t array = Insert("b", "[]");
  int64_t text = Insert("c", "not json");
  int64_t good2 = Insert("d", "{}");
  int64_t number = Insert("e", "{\"k\":1}");
  int64_t nested = Insert("f", "{\"k\":{\"x\":\"y\"}}");
  int64_t good3 = Insert("g", "{\"k\":\"3\"}");
  auto loaded = store_->LoadPendingRequests();
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{good1, good2, good3}));
  for (int64_t id : {array, text, number, nested}) EXPECT_EQ(Column(id, "id"), -1) << id;
  for (int64_t id : {good1, good2, good3}) EXPECT_EQ(Column(id, "running"), 1);
  EXPECT_EQ(Count(), 3);
}

// An SQLite error in the middle of a load rolls it back: no row is handed out, none stays marked,
// and the rows are due again for the next load.
TEST_F(Store, FailedLoadReturnsNothingAndMarksNothing) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Record(Request("e")));
  // The trigger refuses the mark on the third of four rows, so marks already set on earlier rows
  // would remain if the load did not roll back.
  Raw()->exec("CREATE TRIGGER refuse BEFORE UPDATE OF running ON vispar_events "
              "WHEN NEW.id = " + std::to_string(ids[2]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_TRUE(store_->LoadPendingRequests().empty());
  for (int64_t id : ids) EXPECT_EQ(Column(id, "running"), 0);
  Raw()->exec("DROP TRIGGER refuse");
  EXPECT_EQ(Ids(store_->LoadPendingRequests()), ids);
}

// Another connection's write lock is waited for up to the busy time-out.
TEST_F(Store, WaitsForAnotherWriterWithinTheBusyTimeout) {
  auto other = Raw();
  // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first write
  // and block nobody.
  other->exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other->exec("COMMIT");
  });
  int64_t id = 0;
  EXPECT_TRUE(store_->RecordRequest(Request("e"), false, id));
  EXPECT_GT(id, 0);
  // The thread uses the same connection, so it must finish before the connection is used again
  // below.
  release.join();

  // A lock held past the time-out makes the load fail (and return nothing), not hang.
  other->exec("BEGIN IMMEDIATE");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(store_->LoadPendingRequests().empty());
  // Only a lower bound is checked: it proves that the load waited for the lock before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  other->exec("COMMIT");
  // The row recorded above is still due, so the timed-out load left no mark on it.
  EXPECT_EQ(store_->LoadPendingRequests().size(), 1u);
}

// Several threads on one store, and a second store on the same file, write without losing rows.
TEST_F(Store, ConcurrentWritersLoseNothing) {
  RequestStorage second;
  ASSERT_TRUE(second.Init(kDbDir, kKey));
  std::atomic<int> failures{0};
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Odd threads use the second store and even ones the fixture's, so writers compete both within
    // one store and between two connections.
    RequestStorage* s = t % 2 ? &second : store_.get();
    // s is captured by value because it changes with each pass of the loop; the rest can be
    // captured by reference since all threads are joined before the test ends.
    threads.emplace_back([&, s] {
      for (int i = 0; i < 40; ++i) {
        int64_t id = 0;
        if (!s->RecordRequest(Request("e", {{"i", std::to_string(i)}}), false, id)) ++failures;
        // Loads run among the inserts at i = 0, 10, 20 and 30, so marking rows competes with
        // writing them.
        if (i % 10 == 0) loaded += static_cast<int>(s->LoadPendingRequests().size());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with 40 inserts each make 240. Loading only marks rows, so the count is unaffected
  // by how many were handed out.
  EXPECT_EQ(Count(), 240);
  // Every row is handed out exactly once.
  while (true) {
    auto more = store_->LoadPendingRequests();
    if (more.empty()) break;
    loaded += static_cast<int>(more.size());
  }
  // A row handed out twice would push the sum above 240, and one never handed out would leave it
  // below.
  EXPECT_EQ(loaded.load(), 240);
}
