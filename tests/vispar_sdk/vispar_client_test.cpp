// The client API's parameter building and its small utilities: precedence, "seq", "log_id", the
// "logid" counter in its INI file, the UTF-8 repair and the folder helpers.
#include "vispar_sdk/src/report/vispar_client.h"

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/utils/visparutils.h"

namespace fs = std::filesystem;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

namespace {

// The using-declaration makes PrepareParams public here, so tests can inspect the built map
// directly. It compiles only while PrepareParams is accessible to derived classes.
struct Client : VisparClient {
  using VisparClient::PrepareParams;
};

// Gives each test its own sysroot and clears the process-wide parameters, getters and INI path on
// both sides of it. The event and "logid" counters are not reset here, so tests that need exact
// numbers arrange that themselves.
class ClientParams : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Vispar::State().config;
    Vispar::State().config.app_key = "TESTAPPKEY000001";
    Vispar::State().common_params.clear();
    Vispar::State().common_param_getters.clear();
    Vispar::utils::ResetConfigIniPathForTesting();
  }
  void TearDown() override {
    Vispar::State().config = saved_;
    Vispar::State().common_params.clear();
    Vispar::State().common_param_getters.clear();
    Vispar::utils::ResetConfigIniPathForTesting();
  }

  // Gives the native location of the counter file for one app key. The folder names must match
  // those the SDK uses, or the tests would read and seed a file it never touches.
  fs::path IniFile(const std::string& app_key) const {
    const std::string appdata = *sysroot::SpecialFolder(sysroot::Folder::AppData);
    return root_.Native(appdata + "\\Zanthem\\VisparConfig\\" + app_key + ".ini");
  }

  TestSysroot root_;
  VisparConfig saved_;
};

// The UTF-8 form of U+FFFD, the replacement character. It takes three bytes, so a repair can make
// a string longer.
const std::string kFffd = "\xEF\xBF\xBD";

}  // namespace

// From lowest to highest, the sources are the caller, the common parameters, the SDK's own keys
// and the getters. "A3" passes through three of them: the caller's "c" loses to "common A3", which
// loses to the device id.
TEST_F(ClientParams, LaterSourcesOverrideEarlierOnesAndGettersOverrideEverything) {
  VisparClient::set_common_params({{"shared", "from common"}, {"A3", "common A3"}});
  VisparClient::set_common_param_getters({
      {"event_code", [] { return std::string("from getter"); }},
      {"late", [] { return std::string("bad \xC3"); }},
  });
  // The caller claims several SDK keys with the value "c", so any "c" that survives under one of
  // them shows a wrong order of merging.
  const Vispar::ParamMap out = Client::PrepareParams(
      "dt_clck",
      {{"shared", "from caller"}, {"own", "caller \xFF"}, {"seq", "c"}, {"event_time", "c"}, {"A3", "c"}, {"A100", "c"}},
      1700000000123);

  EXPECT_EQ(out.at("shared"), "from common");          // common over caller
  EXPECT_EQ(out.at("own"), "caller " + kFffd);          // the caller's values are repaired
  EXPECT_EQ(out.at("event_code"), "from getter");       // a getter over the SDK's own key
  EXPECT_EQ(out.at("late"), "bad " + kFffd);
  EXPECT_EQ(out.at("event_time"), "1700000000123");     // the SDK's keys over the caller's and the common ones
  EXPECT_EQ(out.at("A34"), "1700000000123");
  EXPECT_NE(out.at("seq"), "c");
  EXPECT_NE(out.at("A100"), "c");
  EXPECT_EQ(out.at("A3"), VisparClient::VisparDeviceId());
  EXPECT_EQ(out.at("A50"), VisparClient::VisparDeviceId());
  EXPECT_EQ(out.at("log_version"), "1.1.2.3");
  EXPECT_EQ(out.at("report_count"), "0");
  EXPECT_EQ(out.at("platform"), "win");
  EXPECT_EQ(out.at("A99"), "Y");
  // The pattern must match the whole string: upper-case hex in groups of 8, 4, 4, 4 and 12,
  // without braces.
  EXPECT_TRUE(std::regex_match(out.at("log_id"), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << out.at("log_id");
  EXPECT_NE(Client::PrepareParams("dt_clck", {}, 1).at("log_id"), out.at("log_id"));
  // The common map keeps the "A3" it was given.
  EXPECT_EQ(VisparClient::common_params().at("A3"), "common A3");
}

TEST_F(ClientParams, CommonParamsMergeRepairedAndGainTheDeviceIdWhenTheyLackA3) {
  VisparClient::set_common_params({{"a", "1"}, {"bad", "x\x80y"}});
  // The second call merges into the first: "a" changes from 1 to 3, "b" is added and "bad" stays.
  VisparClient::set_common_params({{"b", "2"}, {"a", "3"}});
  const Vispar::ParamMap& common = VisparClient::common_params();
  EXPECT_EQ(common.at("a"), "3");
  EXPECT_EQ(common.at("b"), "2");
  EXPECT_EQ(common.at("bad"), "x" + kFffd + "y");
  EXPECT_EQ(common.at("A3"), VisparClient::VisparDeviceId());
  // Unlike "log_id", the device id is 32 lower-case hex digits without hyphens.
  EXPECT_TRUE(std::regex_match(VisparClient::VisparDeviceId(), std::regex("[0-9a-f]{32}")));
}

TEST_F(ClientParams, SeqCountsFromZeroAndConcurrentEventsGetDistinctSeqAndLogIdValues) {
  // The counter belongs to the process and may have been advanced by earlier tests, so it is set
  // back before exact values are checked.
  Vispar::State().event_seq = 0;
  // This call takes 0, which leaves 1 to 320 for the threads below.
  EXPECT_EQ(Client::PrepareParams("e", {}, 1).at("seq"), "0");
  constexpr int kThreads = 8, kEach = 40;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<Vispar::ParamMap>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) results[t].push_back(Client::PrepareParams("e", {}, 1));
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> seqs, a100s;
  for (const auto& per_thread : results) {
    for (const auto& p : per_thread) {
      seqs.insert(std::stoll(p.at("seq")));
      a100s.insert(std::stoll(p.at("A100")));
    }
  }
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*seqs.begin(), 1);
  // 320 distinct values with a minimum of 1 and a maximum of 320 leave no room for a gap.
  EXPECT_EQ(*seqs.rbegin(), kThreads * kEach);
  ASSERT_EQ(a100s.size(), static_cast<size_t>(kThreads * kEach));
  // The first value depends on what earlier tests counted under the same app key, so only the span
  // is checked: 320 distinct values spanning 319 are consecutive.
  EXPECT_EQ(*a100s.rbegin() - *a100s.begin(), kThreads * kEach - 1);
}

TEST_F(ClientParams, LogIdIsEmptyWhenNoGuidCanBeMade) {
  root_.SetMachine("guid_fails", true);
  // The key stays in the map with an empty value; at() would throw if it were missing.
  EXPECT_EQ(Client::PrepareParams("e", {}, 1).at("log_id"), "");
}

TEST_F(ClientParams, LogidCounterStartsAtOneAndSurvivesTheDeletionOfItsFile) {
  // A key no other test counts with: the cache holds each file's count for the whole process.
  Vispar::State().config.app_key = "FRESHAPPKEY00001";
  // The program's file name is the section name in the INI file, so programs that share an app key
  // count separately.
  const std::string& exe = Vispar::utils::GetExeFileName();
  EXPECT_EQ(exe, fs::read_symlink("/proc/self/exe").filename().string());
  const fs::path ini = IniFile("FRESHAPPKEY00001");
  // The first use since SetUp reset the path, so the file is located with the app key set above.
  EXPECT_EQ(Client::PrepareParams("e", {}, 1).at("A100"), "1");
  EXPECT_EQ(Client::PrepareParams("e", {}, 1).at("A100"), "2");
  EXPECT_EQ(ReadFile(ini), "[" + exe + "]\r\nlogid=2\r\n");
  // The count lives in memory: a deleted file does not reset it, and is written again.
  fs::remove(ini);
  // Draws from the same counter as "A100", which had reached 2.
  EXPECT_EQ(Vispar::utils::NextLogId(), 3);
  EXPECT_EQ(ReadFile(ini), "[" + exe + "]\r\nlogid=3\r\n");
}

TEST_F(ClientParams, LogidCounterContinuesFromTheFileAndKeepsOtherPrograms) {
  const std::string& exe = Vispar::utils::GetExeFileName();
  // Each case needs its own app key, because a count already cached for a file would hide the
  // stored text.
  struct Case {
    const char* app_key;
    std::string stored;
    int64_t next;
  };
  // The stored text is read as a leading integer. "41" gives 42; "abc" has no digits, counts as 0
  // and gives 1; "  -5x" skips the blanks, stops at the x and gives -5 + 1 = -4.
  const Case cases[] = {
      {"SEEDAPPKEY000001", "41", 42},
      {"JUNKAPPKEY000001", "abc", 1},
      {"SIGNAPPKEY000001", "  -5x", -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_key);
    Vispar::State().config.app_key = c.app_key;
    // Needed after the key changes, otherwise the path found for the previous key could still be
    // in use.
    Vispar::utils::ResetConfigIniPathForTesting();
    const fs::path ini = IniFile(c.app_key);
    WriteFile(ini, "[Other.exe]\r\nlogid=9\r\n[" + exe + "]\r\nlogid=" + c.stored + "\r\n");
    EXPECT_EQ(Vispar::utils::NextLogId(), c.next);
    // Comparing the whole file shows that the other program's section keeps its place and its
    // value.
    EXPECT_EQ(ReadFile(ini), "[Other.exe]\r\nlogid=9\r\n[" + exe + "]\r\nlogid=" + std::to_string(c.next) + "\r\n");
  }
}

TEST(Utf8Repair, KeepsWellFormedTextAndRepairsTheRestWithinItsBuffer) {
  // A sequence cut off at the end yields one replacement for its two bytes, while the overlong C0
  // 80 yields one for each byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},  // 2-, 3- and 4-byte forms
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},                       // the highest code points
      {"price \x80 only", "price " + kFffd + " only"},
      {"\xFF", kFffd},
      {"cut \xE4\xB8", "cut " + kFffd},                 // ends inside a sequence
      {"over \xC0\x80 long", "over " + kFffd + kFffd + " long"},
      {"\xFF\xFF\xFF\xFF", "Invalid UTF-8 String"},   // the UTF-8 form needs 12 bytes, the buffer has 10
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Vispar::utils::ToValidUtf8(in), out) << in;
  // Surrogates and code points above U+10FFFF are not well-formed.
  for (const std::string bad : {"ab \xED\xA0\x80", "ab \xF4\x90\x80\x80", "ab \xF5\x80"}) {
    const std::string r = Vispar::utils::ToValidUtf8(bad);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(r.rfind("ab ", 0), 0u) << bad;
    // Only the presence of a replacement is checked, not how many a bad sequence yields.
    EXPECT_NE(r.find(kFffd), std::string::npos) << bad;
  }
}

TEST(SdkFolders, NormaliseAndCreateTreesOfWindowsFormPaths) {
  // Must outlive all calls below, since the Windows-form paths are resolved inside this root.
  TestSysroot root;
  // Forward slashes become backslashes and runs of either shrink to one; the trailing separator is
  // kept.
  EXPECT_EQ(Vispar::utils::NormalizePath(u"C:/a//b\\\\\\c/"), u"C:\\a\\b\\c\\");

  EXPECT_TRUE(Vispar::utils::CreateDirectoryTree(u"C:\\one\\two\\three"));
  EXPECT_TRUE(fs::is_directory(root.Native("C:\\one\\two\\three")));
  EXPECT_TRUE(Vispar::utils::CreateDirectoryTree(u"C:/one//four/"));
  EXPECT_TRUE(fs::is_directory(root.Native("C:\\one\\four")));
  // Only the part before the last separator is created, so the file itself must not exist
  // afterwards.
  EXPECT_TRUE(Vispar::utils::CreateParentDirectory(u"C:\\p\\q\\file.ini"));
  EXPECT_TRUE(fs::is_directory(root.Native("C:\\p\\q")));
  EXPECT_FALSE(fs::exists(root.Native("C:\\p\\q\\file.ini")));

  // Rejected forms: an empty path, one without a separator, one that starts with a separator and
  // one whose drive letter lacks its colon.
  for (const char16_t* bad : {u"", u"nofolder", u"\\lead\\x", u"C\\x"}) EXPECT_FALSE(Vispar::utils::CreateDirectoryTree(bad));
  WriteFile(root.Native("C:\\file"), "x");
  // A regular file stands where a folder is needed, so the tree cannot be created below it.
  EXPECT_FALSE(Vispar::utils::CreateDirectoryTree(u"C:\\file\\sub"));
}
