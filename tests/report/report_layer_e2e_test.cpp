// A process that starts the reporting layer and reports two events: both reach the report
// server with every static, per-event and SDK key.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "support/independent_decoder.h"
#include "support/report_server.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"

using namespace kestrio::test;
using namespace std::chrono_literals;

namespace {

void ExpectTwoEventsWithEveryKey(const std::vector<std::string>& args) {
  SCOPED_TRACE(args.empty() ? "hand-over threads" : args[0]);
  TestSysroot root;
  ReportServer server;
  server.Configure(root);
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 2999);
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"InstallSource", u"{\"channel_id\":2999}");

  auto run = RunProgram(FixturePath("report_layer_peer"), args, 60000);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Without a thread the events went over on the caller's thread and no hand-over stays counted.
  if (!args.empty()) {
    EXPECT_NE(run.output.find("hand_overs=0\n"), std::string::npos) << run.output;
  }
  ASSERT_TRUE(server.WaitForEvents(2, 10s));

  const std::set<std::string> statics = {
      "architecture", "biz_id", "cpu_core_number", "logic_cpu_core_number", "dpi", "guid", "locale",
      "system_type", "system_version", "physical_memory", "resolution", "session_id", "install_source",
      "exp_id", "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy"};
  const std::set<std::string> getters = {
      "main_version", "quor_version", "applet_version", "kestrio_version", "image_version", "client_type",
      "hyperv_enable", "vt_enable", "media_channel", "imei", "login_openid", "login_type", "region",
      "graphics_type", "graphics_vendor", "opengl_version", "graphics_driver_version",
      "graphics_driver_publish_date", "graphics_card_count", "second_graphics_type", "second_graphics_vendor",
      "second_graphics_driver_version", "second_graphics_driver_publish_date", "vdi_disc_type",
      "cpu_special_instruction", "security_software_type", "v36"};
  const std::set<std::string> sdk = {"event_time", "event_code", "seq", "log_version", "log_id", "report_count",
                                     "platform", "A3", "A34", "A99", "A100", "A50"};
  ASSERT_EQ(statics.size(), 19u);
  ASSERT_EQ(getters.size(), 27u);

  const std::string svid =
      utils::WideToUtf8(utils::RegReadString(HKEY_LOCAL_MACHINE, key + u"\\Env", u"svid", u""));
  EXPECT_EQ(svid.size(), 32u);
  EXPECT_EQ(utils::WideToUtf8(utils::RegReadString(HKEY_CURRENT_USER, key + u"\\Env", u"svid", u"")), svid);

  // Read by the independent decoder, not the program's own reader.
  const std::vector<ReportEvent> events = IndependentEvents(server);
  ASSERT_EQ(events.size(), 2u);
  std::set<std::string> codes;
  for (const auto& e : events) {
    codes.insert(e.event_code);
    std::set<std::string> have;
    for (const auto& [k, v] : e.params) have.insert(k);
    for (const auto* group : {&statics, &getters, &sdk})
      for (const auto& k : *group) EXPECT_TRUE(have.count(k)) << e.event_code << " lacks " << k;
    EXPECT_TRUE(have.count("caller_key"));
    EXPECT_EQ(e.Param("guid"), svid);
    EXPECT_EQ(e.Param("A3"), svid);
    EXPECT_EQ(e.Param("biz_id"), "Kestrio") << "the static value overwrites the caller's";
    EXPECT_EQ(e.Param("system_type"), "windows");
    EXPECT_EQ(e.Param("region"), "CN");
    EXPECT_EQ(e.Param("media_channel"), "2999");
    EXPECT_NE(e.Param("install_source").find("channel_id"), std::string::npos);
    EXPECT_EQ(e.Param("session_id").size(), 36u);
    EXPECT_EQ(e.Param("dpi").size(), 4u) << e.Param("dpi");
  }
  EXPECT_EQ(codes, (std::set<std::string>{"layer_first", "layer_second"}));
  EXPECT_EQ(events[0].Param("session_id"), events[1].Param("session_id"));
}

}  // namespace

TEST(ReportLayerE2E, TwoEventsCarryEveryKey) { ExpectTwoEventsWithEveryKey({}); }

TEST(ReportLayerE2E, EventsWhoseHandOverThreadCannotStartGoOutOnTheCallersThread) {
  ExpectTwoEventsWithEveryKey({"--thread-start-fails"});
  ExpectTwoEventsWithEveryKey({"--thread-start-bad-alloc"});
}
