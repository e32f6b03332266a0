/*
 * Checks the cache of client update lists kept in a SQLite table and the OEM counter kept in the
 * registry, each inside a fresh test root. Lists go in through SaveClientUpdateInfo and come back
 * through LoadClientUpdateInfo, while a second read-only connection looks at the stored row
 * itself, so the on-disk form is pinned as well as the round trip. Rows that do not parse into a
 * valid list, and a file that is no database, must load as nothing. The counter tests share a
 * process-wide flag that has to be cleared before each case, because one call per process is all
 * that counts.
 */
#include "common/sqlite/oem_table.h"

#include <limits>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/sqlite/sqlite_database.h"
#include "common/utils/registry.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

using kestrio::test::TestSysroot;
using oem::OemTable;

namespace {

// The root member is constructed before SetUp runs, so the paths singleton is set up again against
// this test's own root rather than the previous one's.
class OemTableTest : public ::testing::Test {
 protected:
  void SetUp() override { PathsConfig::Instance().Init(u"Kestrio"); }

  std::filesystem::path DbFile() const {
    return sysroot::ToNative(sysroot::Join(PathsConfig::Instance().DbDir(), kOemTableFileName));
  }
  // The raw cache row: value, encrypt, json_data.
  std::optional<std::tuple<std::string, int, std::string>> RawRow(uint64_t channel) const {
    // Opened read-only and apart from the table under test, so it sees what was really committed
    // and cannot create a missing file.
    SQLite::Database db(DbFile().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT value, encrypt, json_data FROM configs WHERE key=?");
    st.bind(1, OemTable::ClientUpdateInfoKey(channel));
    if (!st.executeStep()) return std::nullopt;
    return std::make_tuple(st.getColumn(0).getString(), st.getColumn(1).getInt(), st.getColumn(2).getString());
  }
  int RowCount() const {
    SQLite::Database db(DbFile().string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM configs").getInt();
  }

  TestSysroot root;
};

// The values sit at the edges: a size of 2^64-1 that a signed or floating type would spoil, a name
// outside ASCII, and MD5 texts in both letter cases. exp_id is left unset on purpose of the first
// round trip.
ClientUpdateInfo SampleList() {
  ClientUpdateInfo info;
  info.version = "3.6.1";
  info.components = {
      {2466250, 1, "kestrio_store", "https://cdn.test/a.7z", "0CC175B9C0F1B6A831C399E269772661", "3.6.1.2"},
      {std::numeric_limits<uint64_t>::max(), 3, "安卓镜像", "https://cdn.test/b.7z", "900150983cd24fb0d6963f7d28e17f72",
       "9"},
  };
  return info;
}

void ExpectSameList(const ClientUpdateInfo& a, const ClientUpdateInfo& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.exp_id, b.exp_id);
  // An ASSERT leaves just this helper, not the calling test, but it does keep the loop from
  // indexing past the shorter list.
  ASSERT_EQ(a.components.size(), b.components.size());
  for (size_t i = 0; i < a.components.size(); ++i) {
    // Components are compared through their JSON form, so the check covers the fields that are
    // serialised.
    EXPECT_EQ(nlohmann::json(a.components[i]), nlohmann::json(b.components[i]));
  }
}

}  // namespace

TEST_F(OemTableTest, CacheRoundTripWithAndWithoutExperiment) {
  OemTable table;
  ASSERT_TRUE(table.IsOpen());
  EXPECT_FALSE(table.LoadClientUpdateInfo(2000));

  ClientUpdateInfo info = SampleList();
  table.SaveClientUpdateInfo(2000, info);
  auto back = table.LoadClientUpdateInfo(2000);
  ASSERT_TRUE(back);
  ExpectSameList(*back, info);
  // An unset experiment id comes back unset, not as an empty text; the raw row below accordingly
  // has no exp_id key.
  EXPECT_FALSE(back->exp_id);
  EXPECT_FALSE(table.LoadClientUpdateInfo(2001));

  // The row as other programs read it: compact JSON, sorted keys, UTF-8 unescaped, not enciphered.
  auto raw = RawRow(2000);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<0>(*raw),
            R"({"components":[{"md5":"0CC175B9C0F1B6A831C399E269772661","name":"kestrio_store","size":2466250,)"
            R"("type":1,"url":"https://cdn.test/a.7z","version":"3.6.1.2"},{"md5":"900150983cd24fb0d6963f7d28e17f72",)"
            R"("name":"安卓镜像","size":18446744073709551615,"type":3,"url":"https://cdn.test/b.7z","version":"9"}],)"
            R"("version":"3.6.1"})");
  EXPECT_EQ(std::get<1>(*raw), 0);
  EXPECT_EQ(std::get<2>(*raw), "");

  // Saving again replaces the list; the key carries the full 64-bit channel id.
  info.exp_id = "exp-42";
  info.components.pop_back();
  const uint64_t big_channel = std::numeric_limits<uint64_t>::max();
  table.SaveClientUpdateInfo(2000, info);
  table.SaveClientUpdateInfo(big_channel, info);
  // Channel 2000 was saved twice but holds one row; the second row belongs to the big channel.
  EXPECT_EQ(RowCount(), 2);
  // A new table object opens the file afresh, so the list must come from the database and not from
  // memory held by the first object.
  back = OemTable().LoadClientUpdateInfo(2000);
  ASSERT_TRUE(back);
  ExpectSameList(*back, info);
  EXPECT_EQ(back->exp_id, "exp-42");
  // The id is written as an unsigned decimal; 2^64-1 taken as signed would have given -1.
  EXPECT_TRUE(table.Get("oem.channel.client_update_info.18446744073709551615"));

  // The install stage drops the row after using it.
  table.Delete(OemTable::ClientUpdateInfoKey(2000));
  EXPECT_FALSE(table.LoadClientUpdateInfo(2000));
  EXPECT_TRUE(table.LoadClientUpdateInfo(big_channel));
}

// Each text is stored under the same key, replacing the one before, and must load as nothing. They
// cover empty and cut-off text, a missing or wrongly typed components member, a null exp_id (an
// absent one is fine), a missing md5, a negative size, a name holding a path, and a top-level
// array.
TEST_F(OemTableTest, UnreadableCacheRowsLoadAsNothing) {
  OemTable table;
  const char* values[] = {
      "",
      "not json",
      R"({"version":"1"})",
      R"({"version":"1","components":{}})",
      R"({"version":"1","exp_id":null,"components":[]})",
      R"({"version":"1","components":[{"size":1,"type":1,"name":"a","url":"u","version":"1"}]})",
      R"({"version":"1","components":[{"size":-5,"type":1,"name":"a","url":"u","md5":"m","version":"1"}]})",
      R"({"version":"1","components":[{"size":1,"type":1,"name":"..\\x","url":"u","md5":"m","version":"1"}]})",
      R"([1,2])",
      R"({"version":"1","components":[)",
  };
  for (const char* v : values) {
    ASSERT_TRUE(table.Set({OemTable::ClientUpdateInfoKey(7), v, false, ""}));
    EXPECT_FALSE(table.LoadClientUpdateInfo(7)) << v;
  }
  // The lenient side: a number in exponent form is taken when it is whole, 1.5e3 giving 1500, and
  // an unknown member is ignored.
  ASSERT_TRUE(table.Set({OemTable::ClientUpdateInfoKey(7),
                         R"({"version":"1","components":[{"size":1.5e3,"type":1,"name":"a","url":"u","md5":"m",)"
                         R"("version":"1"}],"extra":true})",
                         false, ""}));
  auto info = table.LoadClientUpdateInfo(7);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->components.at(0).size, 1500u);
}

// Save and Delete report no result, so the unchanged bytes of the file are the evidence that
// neither of them wrote to it or built a new database over it.
TEST_F(OemTableTest, BrokenDatabaseFindsAndStoresNothing) {
  kestrio::test::WriteFile(DbFile(), std::string(4096, 'x'));
  OemTable table;
  EXPECT_FALSE(table.IsOpen());
  table.SaveClientUpdateInfo(2000, SampleList());
  EXPECT_FALSE(table.LoadClientUpdateInfo(2000));
  table.Delete(OemTable::ClientUpdateInfoKey(2000));
  EXPECT_EQ(kestrio::test::ReadFile(DbFile()), std::string(4096, 'x'));  // left as it was
}

// The counter is process-wide; each case starts from a fresh process state.
class OemCounterTest : public OemTableTest {
 protected:
  // The base SetUp comes first because Key() needs the paths singleton set up for this root.
  void SetUp() override {
    OemTableTest::SetUp();
    GetOemChannelBits().marked = false;
  }
  std::u16string Key() const { return PathsConfig::Instance().RegKey(ComponentType::kOther); }
  std::optional<uint64_t> Counter() const { return utils::RegReadQword(HKEY_LOCAL_MACHINE, Key(), u"OemCounter"); }
};

// Each name stands for one bit that is ORed into the stored value: pdr is 1, brelt 4 and nubigame
// 8. So 6 with pdr becomes 7, 1 with pdr stays 1, and 1 with brelt becomes 5, the following vmt
// being ignored.
TEST_F(OemCounterTest, OrsTheChannelBitOnce) {
  struct Case {
    std::optional<uint64_t> before;
    const char* first;
    const char* second;
    std::optional<uint64_t> after;
  };
  const Case cases[] = {
      {std::nullopt, "pdr", nullptr, 1},
      {6, "pdr", nullptr, 7},
      {1, "pdr", nullptr, 1},
      {0, "nubigame", nullptr, 8},
      {1, "brelt", "vmt", 5},          // only the first call of the process counts
      {std::nullopt, "unknown", "pdr", std::nullopt},  // even when the first name is unknown
      {std::nullopt, "PDR", nullptr, std::nullopt},    // names are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + (c.second ? std::string(", ") + c.second : ""));
    // The cases share one root, so the key is removed first; otherwise a case without a starting
    // value would see the previous case's counter.
    ASSERT_TRUE(utils::RegDeleteTree(HKEY_LOCAL_MACHINE, Key()));
    if (c.before) {
      ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, Key(), u"OemCounter", *c.before));
    }
    GetOemChannelBits().marked = false;
    MarkOemCounter(c.first);
    if (c.second) MarkOemCounter(c.second);
    EXPECT_EQ(Counter(), c.after);
    // The flag is set even when the name was unknown and nothing was written, which is why a later
    // valid name has no effect.
    EXPECT_TRUE(GetOemChannelBits().marked);
  }
  // The hive the counter lives in is HKEY_LOCAL_MACHINE only.
  EXPECT_FALSE(utils::RegReadQword(HKEY_CURRENT_USER, Key(), u"OemCounter"));
}

// A string is not converted: reading it as 0 and ORing in vmt's bit 2 gives 2, while parsing the
// text "6" would have given 6.
TEST_F(OemCounterTest, ValueOfAnotherTypeReadsAsZero) {
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, Key(), u"OemCounter", u"6"));
  MarkOemCounter("vmt");
  EXPECT_EQ(Counter(), 2u);
}

// With writes under the product key refused, the counter keeps 4 instead of becoming 5, and the
// call returns normally.
TEST_F(OemCounterTest, FailedWriteIsIgnored) {
  ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, Key(), u"OemCounter", 4));
  root.SetMachine("registry_fail_writes", nlohmann::json::array({"HKLM\\SOFTWARE\\Zanthem"}));
  ASSERT_FALSE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, Key(), u"Probe", 1));  // the hook bites
  MarkOemCounter("pdr");
  EXPECT_EQ(Counter(), 4u);
}
