// The store launchers against the store-client fixture (fixtures/KestrioStore.exe.cpp) in a fresh
// system root: the command lines it is started with, and message 10003 to a running one.

#include "tool/launch_market.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/paths_config.h"
#include "global_config.h"
#include "platform/sysroot/sysroot.h"
#include "support/peer_process.h"
#include "support/process_util.h"
#include "support/store_fixture.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Shared limit for the waits on a store process: for its exit, its next output line and its exit
// code.
constexpr int kWait = 20000;

// The settings these launchers read, put back after each test.
struct SavedConfig {
  // Copies the values out of g_config, so g_config must exist by now and the object must be built
  // before a test changes a setting.
  SavedConfig()
      : channel(g_config->channel_id), app_id(g_config->app_id), app_type(g_config->app_type),
        pullup(g_config->pullup_type), app_pullup(g_config->app_pullup_type),
        priority(g_config->install_priority), source(g_config->install_source) {}
  // Runs even when a failed ASSERT leaves the test body early, so changed settings do not leak
  // into the next test.
  ~SavedConfig() {
    g_config->channel_id = channel;
    g_config->app_id = app_id;
    g_config->app_type = app_type;
    g_config->pullup_type = pullup;
    g_config->app_pullup_type = app_pullup;
    g_config->install_priority = priority;
    g_config->install_source = source;
  }
  // Kept as optionals so that a setting that was unset comes back unset and not as 0 or an empty
  // text.
  std::optional<uint64_t> channel;
  std::optional<std::string> app_id;
  std::optional<int32_t> app_type, pullup, app_pullup, priority;
  std::string source;
};

class LaunchMarketTest : public ::testing::Test {
 protected:
  // The root already exists here as a member. store_ keeps the path of the installed fixture,
  // which the tests use to read its recorded starts, to run it themselves or to delete it.
  void SetUp() override {
    PathsConfig::Instance().Init(u"Kestrio");
    store_ = InstallStoreFixture();
    Logger::Instance().Init("kestrio_install");
  }
  // Also runs after LogMessages has shut the logger down, so Uninit must stand a second call.
  void TearDown() override { Logger::Instance().Uninit(); }

  // The log's messages so far (the text after the function name).
  std::vector<std::string> LogMessages() {
    // The path is fetched before Uninit and the file is read after it, so that what was logged is
    // in the file. The logger is not started again, so call this once, after the last launcher
    // call of a test.
    const std::u16string path = Logger::Instance().path();
    Logger::Instance().Uninit();
    std::vector<std::string> out;
    std::stringstream ss(ReadFile(sysroot::ToNative(path)));
    // Cuts at the first marker: a line ending in "[F]: a]: b" gives "a]: b". Lines without the
    // marker are dropped.
    for (std::string line; std::getline(ss, line);) {
      const size_t at = line.find("]: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
  }

  SavedConfig saved_;
  TestSysroot root_;
  fs::path store_;
};

// Compares whole messages, so a message with extra text before or after s does not count.
bool Has(const std::vector<std::string>& lines, const std::string& s) {
  for (const auto& l : lines)
    if (l == s) return true;
  return false;
}

// The cases run in order against one store fixture whose start records add up, so each case builds
// on the count left by those before it.
TEST_F(LaunchMarketTest, StartsTheStoreWithTheCommandLineOfEachLauncher) {
  // The quotes, the Chinese text and, in the report, the blank and the ampersand must all arrive
  // percent-encoded: the blank as %20, the ampersand as %26, 启 as %E5%90%AF.
  const std::string extra = R"({"apk_channel":"x1","n":"启动"})";
  const std::string report = R"({"from":"a b&c"})";
  struct Case {
    const char* name;
    // 4294967297 is 2^32 + 1, and the URLs expected for it carry channel id 1: only the low 32
    // bits are passed on. 2999 and 7 stay as they are.
    uint64_t channel;
    // In the table pullup 0 starts nothing, 1 gives silent=0 and 2 gives silent=1. For the app
    // hand-over a priority of 1 gives silent=1 even with pullup 1, and app_pullup 2 gives
    // app_pullup_type=1 where 0 and 1 give 0.
    int32_t pullup, app_pullup, priority;
    // A std::function takes both the plain launchers and the lambdas that pass arguments. It runs
    // only after the loop has set the configuration, which the install-app lambda reads at that
    // moment.
    std::function<void()> call;
    std::vector<std::string> argv;  // empty: nothing is started
  };
  const Case cases[] = {
      {"window active, silent", 4294967297, 2, 0, 0, DirectlyLaunchMarket,
       {"--from", "1002", "--pseudo-protocol",
        "kestrio://client/windowActive?pdr_downloader_channel_id=1&report_info=%7B%22from%22%3A%22a%20b%26c%22%7D&silent=1",
        "--silent", ""}},
      {"window active, not silent: the empty silent entry stays", 2999, 1, 0, 0, DirectlyLaunchMarket,
       {"--from", "1002", "--pseudo-protocol",
        "kestrio://client/windowActive?pdr_downloader_channel_id=2999&report_info=%7B%22from%22%3A%22a%20b%26c%22%7D&silent=0",
        "--silent", ""}},
      {"no pull-up: nothing", 2999, 0, 0, 0, DirectlyLaunchMarket, {}},
      {"app hand-over, silent by the install priority", 4294967297, 1, 2, 1, LaunchMarketForApp,
       {"--from", "1002", "--pseudo-protocol",
        "kestrio://app/callAppAutoAdaptiveEnv?pdr_downloader_channel_id=1&pkgname=com.x\\\"y&game_type=-5"
        "&extra_info=%7B%22apk_channel%22%3A%22x1%22%2C%22n%22%3A%22%E5%90%AF%E5%8A%A8%22%7D"
        "&report_info=%7B%22from%22%3A%22a%20b%26c%22%7D&silent=1&app_pullup_type=1",
        "--silent", ""}},
      {"app hand-over, not silent", 7, 1, 1, 0, LaunchMarketForApp,
       {"--from", "1002", "--pseudo-protocol",
        "kestrio://app/callAppAutoAdaptiveEnv?pdr_downloader_channel_id=7&pkgname=com.x\\\"y&game_type=-5"
        "&extra_info=%7B%22apk_channel%22%3A%22x1%22%2C%22n%22%3A%22%E5%90%AF%E5%8A%A8%22%7D"
        "&report_info=%7B%22from%22%3A%22a%20b%26c%22%7D&silent=0&app_pullup_type=0",
        "--silent", ""}},
      {"app hand-over, silent by the pull-up type", 7, 2, 0, 0, LaunchMarketForApp,
       {"--from", "1002", "--pseudo-protocol",
        "kestrio://app/callAppAutoAdaptiveEnv?pdr_downloader_channel_id=7&pkgname=com.x\\\"y&game_type=-5"
        "&extra_info=%7B%22apk_channel%22%3A%22x1%22%2C%22n%22%3A%22%E5%90%AF%E5%8A%A8%22%7D"
        "&report_info=%7B%22from%22%3A%22a%20b%26c%22%7D&silent=1&app_pullup_type=0",
        "--silent", ""}},
      {"install app: texts as they stand", 4294967297, 1, 0, 0,
       [] {
         // This launcher takes its values as arguments, so the caller narrows the channel:
         // 4294967297 & 0xFFFFFFFF is 1. The optionals are dereferenced and must be set before the
         // call.
         LaunchStoreInstallApp(static_cast<uint32_t>(*g_config->channel_id & 0xFFFFFFFFu), *g_config->app_id,
                               *g_config->app_type, GetApkChannel());
       },
       {"--from", "1002", "--pseudo-protocol",
        "kestrio://app/installAndNoticeDownloader?pdr_downloader_channel_id=1&pkgname=com.x\\\"y&game_type=-5"
        "&apk_channel=x1&silent=1",
        "--silent", ""}},
      {"explicit URL, pull-up 1: the URL alone", 7, 1, 0, 0,
       [] { LaunchMarketWithProtocol("kestrio://app/x?a=1&b=\"$(id)\"; rm -rf ~"); },
       {"--pseudo-protocol", "kestrio://app/x?a=1&b=\"$(id)\"; rm -rf ~"}},
      {"explicit URL, pull-up 2: and the empty silent entry", 7, 2, 0, 0,
       [] { LaunchMarketWithProtocol("kestrio://client/windowActive?c=\\\\srv\\x"); },
       {"--pseudo-protocol", "kestrio://client/windowActive?c=\\\\srv\\x", "--silent", ""}},
  };
  // The text is com.x\"y, a backslash right before a quote, which is the hard case of Windows
  // argument quoting. It must come back intact and stays unencoded in the URL.
  g_config->app_id = "com.x\\\"y";
  g_config->app_type = -5;
  // Both parts are stored as nested JSON objects. nlohmann::json writes object keys in sorted
  // order, which is why apk_channel stands before n in the expected extra_info.
  g_config->install_source = json{{"extra_info", json::parse(extra)}, {"report_info", json::parse(report)}}.dump();
  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_config->channel_id = c.channel;
    g_config->pullup_type = c.pullup;
    g_config->app_pullup_type = c.app_pullup;
    g_config->install_priority = c.priority;
    c.call();
    if (c.argv.empty()) continue;  // the next case's start shows that none came from this one
    // The count covers all cases so far. The no-pull-up case is third and adds nothing, so the
    // fourth expects 3 starts; a stray start would break the count or the arguments compared
    // below.
    auto starts = WaitForStoreStarts(store_, ++started);
    ASSERT_EQ(starts.size(), started);
    // Comparing whole arrays also checks the order and the empty last argument.
    EXPECT_EQ(starts.back()["argv"], json(c.argv));
    // Gone before the next case: a store that still runs would get the next URL over IPC.
    EXPECT_TRUE(WaitUntilGone(starts.back()["pid"].get<int>(), kWait));
  }
  // Read once more at the end to catch an extra start that came late.
  EXPECT_EQ(StoreStarts(store_).size(), started);
  EXPECT_TRUE(Has(LogMessages(), "NotifyMarketLaunch canceled.PullupType::kNone"));
}

TEST_F(LaunchMarketTest, RunningStoreGetsTheUrlOverIpcOnly) {
  root_.SetMachine("elevated", true);  // the store listens in the Global namespace
  const std::string url = "kestrio://app/callAppAutoAdaptiveEnv?pkgname=com.x&n=启动";
  {
    // The launcher may only run once the store has printed READY, since before that nothing is
    // known to listen.
    PeerProcess store(store_, {"--serve"});
    auto ready = store.ReadLine(kWait);
    ASSERT_TRUE(ready && ready->rfind("READY ", 0) == 0) << ready.value_or("(nothing)");
    // On the command line pull-up 2 adds a silent entry; over IPC both values must give the same
    // packet.
    for (int pullup : {1, 2}) {
      g_config->pullup_type = pullup;
      LaunchMarketWithProtocol(url);
      auto line = store.ReadLine(kWait);
      ASSERT_TRUE(line && line->rfind("PACKET ", 0) == 0) << line.value_or("(nothing)");
      // Skips the 7 characters of "PACKET ".
      const json packet = json::parse(line->substr(7));
      EXPECT_EQ(packet["msg_id"], 10003);
      EXPECT_EQ(packet["to"], 10001);
      EXPECT_EQ(packet["data"], json({{"content", url}}));
      EXPECT_EQ(packet["handle_self_ipc"], true);
    }
    store.CloseStdin();
    EXPECT_EQ(store.Wait(kWait), 0);
  }
  // A store that runs but does not listen: the message is lost and nothing is started.
  {
    PeerProcess store(store_, {"--idle"});
    // Any first line will do: it shows that the process is up before the launcher looks for it.
    ASSERT_TRUE(store.ReadLine(kWait));
    LaunchMarketWithProtocol(url);
    store.CloseStdin();
    EXPECT_EQ(store.Wait(kWait), 0);
  }
  // Both starts were made by this test, so a third would mean that the launcher had started a
  // store itself.
  const auto starts = StoreStarts(store_);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["argv"], json({"--serve"}));
  EXPECT_EQ(starts[1]["argv"], json({"--idle"}));
  EXPECT_TRUE(Has(LogMessages(), "send url to store fail, url:" + url));
}

TEST_F(LaunchMarketTest, MissingStoreProgramIsOnlyLogged) {
  fs::remove(store_);
  // Must not be 0, or DirectlyLaunchMarket would cancel before it tries to start anything.
  g_config->pullup_type = 2;
  g_config->channel_id = 5;
  DirectlyLaunchMarket();
  LaunchMarketWithProtocol("kestrio://x");
  const auto log = LogMessages();
  const std::string exe = "C:\\Program Files\\Zanthem\\Kestrio\\Application\\1.0.0.0\\KestrioStore.exe";
  // Windows error 2 is ERROR_FILE_NOT_FOUND. The log names the Windows path, not the host path in
  // store_.
  EXPECT_TRUE(Has(log, "start store fail, path:" + exe + ", error:2"));
  size_t fails = 0;
  // Adds 1 for each message with this prefix. Two launchers were called, so 2 means one failure
  // line each and no retry.
  for (const auto& l : log) fails += l.rfind("start store fail", 0) == 0;
  EXPECT_EQ(fails, 2u);
}

// Needs no store or root, so it does without the fixture and saves the settings itself.
TEST(ChannelBlockInfo, ExtraReportAndApkChannel) {
  SavedConfig saved;
  struct Case {
    std::string source, extra, report, apk;
  };
  // A source that is not a JSON object gives three empty texts. Otherwise a present part comes
  // back as compact JSON, so the string r keeps its quotes and null gives "null". The channel
  // needs extra_info to be an object and apk_channel to be a string: 5 gives nothing.
  const Case cases[] = {
      {"", "", "", ""},
      {"not json {", "", "", ""},
      {R"([{"extra_info":{"apk_channel":"x1"}}])", "", "", ""},
      {R"({"report_info":{"k":[1,2]}})", "", R"({"k":[1,2]})", ""},
      {R"({"extra_info":{"apk_channel":"x1"}})", R"({"apk_channel":"x1"})", "", "x1"},
      {R"({"extra_info": {"b": "启动", "apk_channel": "x\"1"}, "report_info": "r"})",
       R"({"apk_channel":"x\"1","b":"启动"})", R"("r")", "x\"1"},
      {R"({"extra_info":"{\"apk_channel\":\"x1\"}"})", R"("{\"apk_channel\":\"x1\"}")", "", ""},
      {R"({"extra_info":{"apk_channel":5}})", R"({"apk_channel":5})", "", ""},
      {R"({"extra_info":null})", "null", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    g_config->install_source = c.source;
    EXPECT_EQ(GetExtraInfo(), c.extra);
    EXPECT_EQ(GetReportInfo(), c.report);
    EXPECT_EQ(GetApkChannel(), c.apk);
  }
}

}  // namespace
}  // namespace kestrio::test
