/*
 * Tests the two SQLite stores, the keyed config table and the install-state table, against real
 * database files in a fresh test root. Writes go through the product's code, and most stored
 * results are checked through a separate SQLite connection, so schema, row identity and stored
 * text are seen as another program would see them. Damaged or missing files must leave a store
 * closed, with its calls failing quietly. Enciphered rows depend on a process-wide key source,
 * which a scope guard sets and clears. The last tests cover several connections writing to the
 * same file.
 */
#include "common/sqlite/config_table.h"
#include "common/sqlite/sqlite_database.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils/codec.h"
#include "impl/install_interface.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

using config_table::ConfigRow;
using config_table::ConfigTable;
using kestrio::test::TestSysroot;
namespace fs = std::filesystem;

namespace {

// The product's database folder in the current test root.
std::u16string DbDir() {
  // Init runs on every call, so the path belongs to the root that is current now, even where one
  // test goes through several roots.
  PathsConfig::Instance().Init(u"Kestrio");
  return PathsConfig::Instance().DbDir();
}

fs::path NativeDb(std::u16string_view name) { return sysroot::ToNative(sysroot::Join(DbDir(), name)); }

// A config table on "OTable.db" in the test folder.
class TestTable : public ConfigTable {
 public:
  // Opening happens in the constructor and does not throw on a bad file; callers ask IsOpen for
  // the outcome.
  TestTable() { Open(sysroot::Join(DbDir(), kOemTableFileName), kConfigsCreateStatement); }
};

// The schema text and journal mode of a database file, read through a connection of its own.
struct Schema {
  std::vector<std::string> tables;
  std::string journal_mode;
};

// AUTOINCREMENT makes SQLite add its own sqlite_sequence table, which is filtered out so that the
// list holds just the product's tables. WAL mode is stored in the file, so this new connection
// reports it too.
Schema ReadSchema(const fs::path& file) {
  Schema s;
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'");
  while (st.executeStep()) s.tables.push_back(st.getColumn(0).getString());
  s.journal_mode = db.execAndGet("PRAGMA journal_mode").getString();
  return s;
}

// The fields not set here keep their defaults, which appear in the stored JSON as empty texts and
// a false engineProgress.
InstallProgressMsg Message(std::string pkgname, std::string status) {
  InstallProgressMsg m;
  m.pkgname = std::move(pkgname);
  m.status = std::move(status);
  m.gameType = 0;
  m.installing_market = true;
  m.source = "";
  m.notify_source = 2;
  return m;
}

// Rows of install_states as package name -> parsed install_state.
std::map<std::string, nlohmann::json> StateRows() {
  // Parsing throws on text that is not JSON, so a malformed row fails the calling test.
  std::map<std::string, nlohmann::json> rows;
  SQLite::Database db(NativeDb(kInstallStatesFileName).string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT package_name, install_state FROM install_states");
  while (st.executeStep()) rows[st.getColumn(0).getString()] = nlohmann::json::parse(st.getColumn(1).getString());
  return rows;
}

// Installs a key for the length of a scope. The destructor clears it even when an ASSERT leaves
// the test early, so no key leaks into the next block or test.
class CipherKey {
 public:
  explicit CipherKey(std::string key) {
    // The key is captured by copy because the source is called long after the constructor's
    // parameter is gone.
    config_table::SetCipherKeySource([key] { return key; });
  }
  ~CipherKey() { config_table::SetCipherKeySource(nullptr); }
};

// A fresh root with the product's layout, as the program has it after start-up.
class InstallStates : public ::testing::Test {
 protected:
  // Called for its side effect: it points the paths singleton at this test's root, which the store
  // functions then use.
  void SetUp() override { DbDir(); }
  TestSysroot root;
};

}  // namespace

TEST(SqliteStores, CreateFolderFileAndExactSchemas) {
  TestSysroot root;
  // Any missing folders on the way are made.
  SqliteDatabase deep;
  deep.Open(u"C:\\new\\deeper\\x.db", kConfigsCreateStatement);
  EXPECT_TRUE(deep.IsOpen());
  EXPECT_TRUE(fs::is_regular_file(sysroot::ToNative(std::string_view("C:\\new\\deeper\\x.db"))));

  TestTable configs;
  SqliteDatabase states = OpenInstallStatesDb();
  ASSERT_TRUE(configs.IsOpen());
  ASSERT_TRUE(states.IsOpen());

  const Schema c = ReadSchema(NativeDb(u"OTable.db"));
  EXPECT_EQ(c.tables, std::vector<std::string>{
                          "CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,"
                          "value TEXT,encrypt int,json_data TEXT)"});
  EXPECT_EQ(c.journal_mode, "wal");
  const Schema s = ReadSchema(NativeDb(u"install_states.db"));
  EXPECT_EQ(s.tables, std::vector<std::string>{
                          "CREATE TABLE install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
                          "varchar(256) unique,install_state TEXT)"});
  EXPECT_EQ(s.journal_mode, "wal");

  // SQLite keeps the statement as given, minus "IF NOT EXISTS": the constants are those texts.
  EXPECT_EQ(std::string(kConfigsCreateStatement), "CREATE TABLE IF NOT EXISTS" + c.tables[0].substr(12));
  EXPECT_EQ(std::string(kInstallStatesCreateStatement), "CREATE TABLE IF NOT EXISTS" + s.tables[0].substr(12));

  // Opening again keeps the table and its rows.
  ASSERT_TRUE(configs.Set({"k", "v", false, ""}));
  // A second connection while the first is still open; the create statement must leave the
  // existing table alone.
  TestTable again;
  ASSERT_TRUE(again.Get("k"));
}

// Every way of spoiling the file is applied to both databases, and both stores must then report
// closed and refuse to write. Get returns nothing, and Delete, which has no result, just has to
// return.
TEST(SqliteStores, UnusableFileLeavesTheStoreEmpty) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"text file", [](const fs::path& p) { kestrio::test::WriteFile(p, "this is not a database\n"); }},
      {"zero bytes with a header-sized hole",
       [](const fs::path& p) { kestrio::test::WriteFile(p, std::string(8192, '\0') + "x"); }},
      {"database with damaged pages",
       [](const fs::path& p) {
         // SQLite creates a missing file but not the folders above it.
         fs::create_directories(p.parent_path());
         {
           // The inner scope closes the connection before the bytes are read, so the file is
           // complete by then. Both tables are made because the same function prepares either
           // database.
           SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
           db.exec(kConfigsCreateStatement);
           db.exec(kInstallStatesCreateStatement);
         }
         std::string bytes = kestrio::test::ReadFile(p);
         // An ASSERT in a lambda ends only the lambda; it makes sure there is content past the
         // header to damage.
         ASSERT_GT(bytes.size(), 200u);
         // The first 100 bytes are the SQLite file header and stay intact, so the file still looks
         // like a database and the damage shows only when its pages are read.
         for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
         kestrio::test::WriteFile(p, bytes);
       }},
      {"folder in place of the file", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so no file from the previous case is left in the way.
    TestSysroot root;
    c.make(NativeDb(u"OTable.db"));
    c.make(NativeDb(u"install_states.db"));

    TestTable table;
    EXPECT_FALSE(table.IsOpen());
    EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    EXPECT_FALSE(table.Get("k"));
    table.Delete("k");

    SqliteDatabase states = OpenInstallStatesDb();
    EXPECT_FALSE(states.IsOpen());
    EXPECT_FALSE(WriteInstallState(states, Message("pkg", "INIT")));
  }
  // A folder that cannot be created (a file is in the way).
  TestSysroot root;
  // The path is taken before the folder is replaced by a file, and whatever stands there is
  // removed first so that the file can take its name.
  const fs::path dir = sysroot::ToNative(DbDir());
  fs::remove_all(dir);
  kestrio::test::WriteFile(dir, "file");
  EXPECT_FALSE(TestTable().IsOpen());
  EXPECT_FALSE(WriteInstallState(OpenInstallStatesDb(), Message("pkg", "INIT")));
  // A store that was never opened.
  EXPECT_FALSE(WriteInstallState(SqliteDatabase(), Message("pkg", "INIT")));
}

TEST(ConfigTable, SetReplacesGetAndDelete) {
  TestSysroot root;
  TestTable table;
  ASSERT_TRUE(table.IsOpen());

  EXPECT_FALSE(table.Get("missing"));
  EXPECT_FALSE(table.Get(""));
  ASSERT_TRUE(table.Set({"a", "first", false, "{\"x\":1}"}));
  ASSERT_TRUE(table.Set({"b", "other", false, ""}));
  auto row = table.Get("a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->key, "a");
  EXPECT_EQ(row->value, "first");
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "{\"x\":1}");

  // Reads the row id through its own connection, since ConfigRow does not show it; -1 means there
  // is no such row.
  const auto id_of = [&](const std::string& key) {
    SQLite::Database db(NativeDb(u"OTable.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT id FROM configs WHERE key=?");
    st.bind(1, key);
    return st.executeStep() ? st.getColumn(0).getInt64() : -1;
  };
  const int64_t old_id = id_of("a");
  ASSERT_TRUE(table.Set({"a", "second", false, ""}));
  // AUTOINCREMENT does not reuse ids, so a larger one shows that the old row was deleted and a new
  // one inserted. An update in place would have kept the id.
  EXPECT_GT(id_of("a"), old_id);  // replaced: a new row
  EXPECT_EQ(table.Get("a")->value, "second");
  EXPECT_EQ(table.Get("b")->value, "other");

  // Deleting an empty or unknown key is harmless and leaves the other rows alone.
  table.Delete("a");
  table.Delete("");
  table.Delete("never there");
  EXPECT_FALSE(table.Get("a"));
  EXPECT_TRUE(table.Get("b"));

  // Keys and values are bound, never part of the statement; bytes survive as they are.
  const std::string hostile = "x' OR '1'='1'; DROP TABLE configs; --";
  // The length is given because the text holds a zero byte, at which a plain C string would end
  // after "a". The 0xff byte is not valid UTF-8 and must survive as well.
  const std::string binary("a\0b\xff\"", 5);
  ASSERT_TRUE(table.Set({hostile, binary, false, "名前"}));
  // Had the key been spliced into the statement, the quote after x would have ended it there;
  // instead the whole text is the key, and row b shows the table was not dropped.
  EXPECT_FALSE(table.Get("x"));
  row = table.Get(hostile);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, binary);
  EXPECT_EQ(row->json_data, "名前");
  EXPECT_TRUE(table.Get("b"));
}

TEST(ConfigTable, EncipheredRows) {
  TestSysroot root;
  TestTable table;
  ASSERT_TRUE(table.IsOpen());
  const std::string device_id = "0123456789abcdef0123456789abcdef";
  const std::string plain = R"({"token":"secret","n":[1,2,3]})";

  {
    CipherKey key(device_id);
    ASSERT_TRUE(table.Set({"enc", "v", true, plain}));
    auto row = table.Get("enc");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->encrypt);
    EXPECT_EQ(row->json_data, plain);
    // An empty text makes the round trip under a key too and comes back empty, not as a failure.
    ASSERT_TRUE(table.Set({"enc-empty", "v", true, ""}));
    EXPECT_EQ(table.Get("enc-empty")->json_data, "");
  }
  // Stored enciphered, as the cipher with that key writes it.
  {
    SQLite::Database db(NativeDb(u"OTable.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT encrypt, json_data FROM configs WHERE key='enc'");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getInt(), 1);
    const std::string stored = st.getColumn(1).getString();
    EXPECT_NE(stored, plain);
    // Equality with a second, separate encryption holds because the same key and text give the
    // same cipher text.
    EXPECT_EQ(stored, utils::EncryptToBase64(device_id, plain));
  }
  // Another device's key, no key at all, and texts that are not cipher text: the row is there,
  // its json_data is empty.
  {
    // A wrong key spoils only json_data; the row, its value and its encrypt flag do not depend on
    // the key.
    CipherKey key("fedcba9876543210fedcba9876543210");
    auto row = table.Get("enc");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, "v");
    EXPECT_EQ(row->json_data, "");
  }
  {
    // The guard of the block above has cleared the key source, so this read runs without one.
    auto row = table.Get("enc");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->json_data, "");
    // Without a key an enciphered row cannot be written.
    EXPECT_FALSE(table.Set({"enc2", "v", true, plain}));
    EXPECT_FALSE(table.Get("enc2"));
  }
  {
    CipherKey key(device_id);
    SQLite::Database db(NativeDb(u"OTable.db").string(), SQLite::OPEN_READWRITE);
    // These rows go in past the table class, which would not write them itself: malformed text, a
    // NULL and a blob, all flagged as enciphered.
    db.exec("INSERT INTO configs(key,value,encrypt,json_data) VALUES"
            "('junk','v',1,'not base64 at all'),('short','v',7,'QUJD'),('null','v',1,NULL),"
            "('blob','v',1,x'00ff00ff')");
    for (const char* k : {"junk", "short", "null", "blob"}) {
      auto row = table.Get(k);
      ASSERT_TRUE(row) << k;
      // One of the rows stores 7, so any non-zero number counts as enciphered, not just 1.
      EXPECT_TRUE(row->encrypt) << k;
      EXPECT_EQ(row->json_data, "") << k;
    }
  }
}

// The TEXT column turns the number 42 into "42". The word in the int column cannot be converted,
// stays text and reads as 0, hence not enciphered. NULL reads as an empty text.
TEST(ConfigTable, WrongColumnTypesReadSoftly) {
  TestSysroot root;
  TestTable table;
  SQLite::Database db(NativeDb(u"OTable.db").string(), SQLite::OPEN_READWRITE);
  db.exec("INSERT INTO configs(key,value,encrypt,json_data) VALUES ('k',42,'zero',NULL)");
  auto row = table.Get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "42");
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
}

// A package has one row, so the "complete" report replaces the "active" one. Two packages
// therefore give two rows after three writes, each made through a connection of its own.
TEST_F(InstallStates, LaterReportReplacesTheRow) {
  InstallProgressMsg first = Message("com.x", "active");
  first.percent = "42.500000";
  first.completedLength = "1048576";
  first.totalLength = "2466250";
  ASSERT_TRUE(WriteInstallState(OpenInstallStatesDb(), first));
  ASSERT_TRUE(WriteInstallState(OpenInstallStatesDb(), Message("com.x", "complete")));
  ASSERT_TRUE(WriteInstallState(OpenInstallStatesDb(), Message("com.y", "INIT")));

  const auto rows = StateRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("com.x")["status"], "complete");
  EXPECT_EQ(rows.at("com.y")["status"], "INIT");

  // The stored text is the message's compact JSON.
  SQLite::Database db(NativeDb(u"install_states.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT install_state FROM install_states WHERE package_name='com.y'").getString(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"gameType":0,)"
            R"("installing_market":true,"notify_source":2,"percent":"","pkgname":"com.y","source":"",)"
            R"("status":"INIT","totalLength":""})");
}

// Each thread writes 60 packages of its own and updates one shared row 60 times. Lock conflicts
// must be waited out inside WriteInstallState, since any refused write counts as a failure here.
TEST_F(InstallStates, TwoThreadsWriteWithoutLoss) {
  constexpr int kPerThread = 60;
  std::atomic<int> failures{0};
  auto writer = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // As the publisher does: a fresh connection for every report.
      if (!WriteInstallState(OpenInstallStatesDb(), Message("pkg" + std::to_string(t) + "-" + std::to_string(i), "active")))
        failures++;
      InstallProgressMsg shared = Message("shared", "active");
      // The number names its writer: thread 0 stores 0 to 59 and thread 1 stores 1000 to 1059.
      shared.completedLength = std::to_string(t * 1000 + i);
      if (!WriteInstallState(OpenInstallStatesDb(), shared)) failures++;
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const auto rows = StateRows();
  // 2 * 60 packages plus the shared row make 121.
  EXPECT_EQ(rows.size(), 2u * kPerThread + 1);
  const std::string last = rows.at("shared")["completedLength"];
  // Each thread writes its numbers in rising order, so the surviving one is the last of whichever
  // thread finished later: 59 or 1059.
  EXPECT_TRUE(last == std::to_string(kPerThread - 1) || last == std::to_string(1000 + kPerThread - 1)) << last;
}

TEST_F(InstallStates, WaitsForAnotherConnectionsWrite) {
  SqliteDatabase states = OpenInstallStatesDb();
  ASSERT_TRUE(states.IsOpen());
  // Another program holds the write lock for a moment.
  SQLite::Database other(NativeDb(u"install_states.db").string(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first write.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO install_states(package_name,install_state) VALUES('other','{}')");
  // The commit has to come from another thread, because this one is blocked inside
  // WriteInstallState until the lock is free.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  const auto t0 = std::chrono::steady_clock::now();
  const bool written = WriteInstallState(states, Message("mine", "INIT"));
  const auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_TRUE(written);
  // The bound is below the 300 ms of the sleep because the releasing thread may start its sleep
  // before the clock here is read.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  const auto rows = StateRows();
  // Both writes are present: the other connection's row and the one that waited for it.
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.count("mine"));
}
