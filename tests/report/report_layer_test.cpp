#include "report/report_layer.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "report/report.h"
#include "platform/sysroot/sysroot.h"
#include "report/report_event_sink.h"
#include "support/report_server.h"
#include "support/test_sysroot.h"

using kestrio::test::TestSysroot;

namespace {

struct ReportLayerTest : ::testing::Test {
  // Members are constructed before SetUp runs, so the paths are set up with the test root already
  // in place. GoogleTest makes a new fixture, and so a new root, for each test.
  TestSysroot root;
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  void SetUp() override { PathsConfig::Instance().Init(u"Kestrio"); }
};

}  // namespace

TEST_F(ReportLayerTest, DebugOnlyForTheQwordOne) {
  struct Case { int kind; uint64_t value; bool debug; };  // kind 0 none, 1 REG_QWORD, 2 REG_SZ
  // Both the type and the number must match: a REG_QWORD of 2 does not switch debugging on, and
  // neither does the string "1".
  const Case cases[] = {{0, 0, false}, {1, 2, false}, {1, 1, true}, {2, 1, false}};
  for (const auto& c : cases) {
    // Clears the value left by the case before, which would otherwise decide the cases that write
    // nothing.
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, key);
    if (c.kind == 1) utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"DEV_enable_vispar_debug", c.value);
    if (c.kind == 2) utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"DEV_enable_vispar_debug", u"1");
    VisparConfig config;
    param::InitConfig(config);
    EXPECT_EQ(config.debug, c.debug) << c.kind << " " << c.value;
    EXPECT_NE(config.db_dir.find("db"), std::string::npos);
  }
}

TEST_F(ReportLayerTest, GettersReadTheRegistryEachTimeExceptTheCachedOnes) {
  Vispar::GetterMap getters;
  param::InitVolatileParams(getters);
  EXPECT_EQ(getters.size(), 27u);
  EXPECT_EQ(getters["hyperv_enable"](), "") << "absent is empty, not 0";
  EXPECT_EQ(getters["vt_enable"](), "");
  EXPECT_EQ(getters["client_type"](), "");
  // All 64 bits set are reported as "-1", so the number is formatted as signed.
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"HyperVState", ~0ull);
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"VtState", 1);
  // The client type lives in the user hive, unlike the two states above.
  utils::RegWriteQword(HKEY_CURRENT_USER, key, u"ClientType", 3);
  EXPECT_EQ(getters["hyperv_enable"](), "-1");
  EXPECT_EQ(getters["vt_enable"](), "1");
  EXPECT_EQ(getters["client_type"](), "3");

  // With no ChannelId the answer is 2000, and this first call also fixes it for the calls that
  // follow.
  EXPECT_EQ(getters["media_channel"](), "2000");
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 2999);
  EXPECT_EQ(getters["media_channel"](), "2000") << "the first value read is kept";

  EXPECT_EQ(getters["v36"](), "");
  utils::RegWriteString(HKEY_CURRENT_USER, key, u"V36", u"id-1");
  EXPECT_EQ(getters["v36"](), "id-1") << "read again while empty";
  EXPECT_EQ(getters["region"](), "CN");
  EXPECT_EQ(getters["main_version"](), "1.0.0.0");
  const std::string cpu = getters["cpu_special_instruction"]();
  EXPECT_TRUE(cpu.find_first_not_of("01") == std::string::npos) << cpu;
}

TEST_F(ReportLayerTest, StaticParamsAndSvid) {
  // Must come before the parameters are filled, since the resolution is taken from this screen.
  root.WriteMachine({{"screen", {{"width", 1920}, {"height", 1080}, {"dpi_x", 144.0}, {"dpi_y", 144.0}}}});
  std::map<std::string, std::string> params;
  param::InitStaticParams(params);
  EXPECT_EQ(params.size(), 19u);
  EXPECT_EQ(params["resolution"], "1920x1080");
  EXPECT_EQ(params["dpi"], "1.00");
  EXPECT_EQ(params["power_strategy"], "0");
  // The two defaults differ, so the comparison fails if the id is missing in both hives.
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key + u"\\Env", u"svid", u""),
            utils::RegReadString(HKEY_CURRENT_USER, key + u"\\Env", u"svid", u"x"));
}

TEST_F(ReportLayerTest, AnSvidThatCannotBeWrittenIsLogged) {
  const std::string hives[] = {"HKLM", "HKCU"};
  for (const std::string& hive : hives) {
    SCOPED_TRACE(hive);
    TestSysroot fresh;
    PathsConfig::Instance().Init(u"Kestrio");
    fresh.SetMachine("registry_fail_writes", {hive + "\\SOFTWARE\\Zanthem\\Kestrio\\Env"});
    Logger::Instance().Init("kestrio_install");
    StoreSvid("0123456789abcdef0123456789abcdef");
    Logger::Instance().Uninit();
    const std::string log = kestrio::test::ReadFile(sysroot::ToNative(
        *sysroot::SpecialFolder(sysroot::Folder::Temp) + "Zanthem\\Kestrio\\kestrio_install.log"));
    const std::string failed = hive == "HKLM" ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
    const std::string kept = hive == "HKLM" ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
    EXPECT_NE(log.find("]: svid not written under " + failed + "\\SOFTWARE\\Zanthem\\Kestrio\\Env"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("svid not written under " + kept), std::string::npos) << "the other write still went in";
    EXPECT_EQ(utils::RegReadString(hive == "HKLM" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, key + u"\\Env", u"svid", u""),
              u"0123456789abcdef0123456789abcdef");
  }
}

TEST_F(ReportLayerTest, EventsBeforeTheSdkStartsReachOnlyTheSink) {
  kestrio::test::ReportServer server;
  server.Configure(root);
  std::vector<std::string> seen;
  // The sink holds a reference to a local vector, so the old sink has to be put back before the
  // test returns.
  auto old = report::SetEventSink([&seen](const std::string& e, const std::map<std::string, std::string>&) {
    seen.push_back(e);
  });
  ReportEvent("too_early", {{"k", "v"}});
  EXPECT_EQ(seen, std::vector<std::string>{"too_early"});
  // Waits half a second for an event that must not come; false means that none arrived.
  EXPECT_FALSE(server.WaitForEvents(1, std::chrono::milliseconds(500)));
  report::SetEventSink(old);
}
