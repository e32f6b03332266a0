// The front ends' report events: the exposure sets of every card in their order, the common
// parameters, the installing card's end with the run's error and duration, popup events and the
// partner page id.

#include "wrapper/ui_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global_config.h"
#include "support/event_recorder.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

// Checks the calls of ui_report by the events that reach an EventRecorder. The tests share the
// process-wide g_config: SetUp fills it with known values, a test changes what it needs, then
// calls a report function and reads back names and parameters. Order matters, because a report
// picks up the config at the time of the call, and because recorded events pile up until Clear.
// TearDown puts the config back so that no test sees the values of the one before.
class UiReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cast copies only the InstallConfig part of the global object, so the saved copy holds
    // nothing that GlobalConfig adds to it.
    saved_ = static_cast<InstallConfig&>(*g_config);
    g_config->app_id = "com.example.app";
    g_config->app_type = 3;
    g_config->channel_id = 2999;
    g_config->build_id = 17;
    g_config->version = "1.2.3.4";
    g_config->from_source = "src";
    g_config->exp_id = "e42";
    g_config->install_ui = 0;
  }
  void TearDown() override {
    // Restores through the same base reference, which leaves the fields outside InstallConfig
    // untouched. The lines below therefore reset their fields by hand, to empty or zero and not to
    // an earlier value.
    static_cast<InstallConfig&>(*g_config) = saved_;
    GlobalConfig& c = *g_config;
    c.from_source.clear();
    c.exp_id.clear();
    c.install_ui = 0;
    c.error_code = c.detail_code_1 = 0;
    c.duration = 0;
    c.error_message.clear();
    c.current_component.clear();
    c.authorize_option_checked = false;
  }

  // "event card/element" for each recorded event.
  std::vector<std::string> Trail() const {
    // Joining name, card and element into one string lets a test compare a whole sequence with a
    // single vector comparison, which checks order and count together.
    std::vector<std::string> out;
    for (const auto& e : rec_.Events()) out.push_back(e.name + " " + e.Get("card_id") + "/" + e.Get("element_id"));
    return out;
  }

  TestSysroot root_;
  EventRecorder rec_;
  InstallConfig saved_;
};

TEST_F(UiReportTest, EveryEventCarriesTheCommonParameters) {
  // The caller passes its own "appid" on purpose. The expected value below is the configured one,
  // so a common parameter wins over an extra parameter of the same name.
  ui_report::ReportClick("install_start_card", "install_btn", {{"appid", "overwritten"}});
  const auto events = rec_.Events();
  // ASSERT stops the test here on a wrong count, before events[0] is read.
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.name, "dt_clck");
  const std::map<std::string, std::string> expected_common = {
      {"appid", "com.example.app"}, {"apptype", "3"},   {"channel_id", "2999"}, {"build_id", "17"},
      {"installer_version", "1.2.3.4"}, {"from_source", "src"}, {"exp_id", "e42"}, {"page_id", "popup_install"},
      {"card_id", "install_start_card"}, {"element_id", "install_btn"}};
  for (const auto& [k, v] : expected_common) EXPECT_EQ(e.Get(k), v) << k;
  // SetUp gives this parameter no value of its own, so the test fixes only its form, "1" or "0".
  EXPECT_TRUE(e.Get("new_install") == "1" || e.Get("new_install") == "0");
}

TEST_F(UiReportTest, CardExposureSetsInOrder) {
  // The report calls are stored as closures and not run while the table is built, so each one
  // fires inside the loop, after the recorder was emptied.
  struct Case {
    const char* what;
    std::function<void()> send;
    std::vector<std::string> trail;
  };
  // In the exposure calls the first bool picks the event: true gives dt_imp, false gives
  // dt_imp_end. ReportCardExposureEnd sends the dt_imp_end set of the card it is given, and
  // nothing for quit_install_card, which it does not handle.
  const std::vector<Case> cases = {
      {"main start", [] { ui_report::ReportStartCardExposure(true, false); },
       {"dt_imp install_start_card/close_btn", "dt_imp install_start_card/mini_btn",
        "dt_imp install_start_card/install_btn", "dt_imp install_start_card/authorize_option",
        "dt_imp install_start_card/terms_label", "dt_imp install_start_card/expand_btn"}},
      {"custom", [] { ui_report::ReportCustomCardExposure(false); },
       {"dt_imp_end custom_install_card/browse_btn", "dt_imp_end custom_install_card/start_menu_option",
        "dt_imp_end custom_install_card/desktop_link_option", "dt_imp_end custom_install_card/auto_start_option"}},
      {"installing", [] { ui_report::ReportInstallingCardExposure(true); },
       {"dt_imp installing_card/close_btn", "dt_imp installing_card/mini_btn", "dt_imp installing_card/feedback_icon",
        "dt_imp installing_card/feedback_label"}},
      {"complete", [] { ui_report::ReportCompleteCardExposure(true, true); },
       {"dt_imp install_complete_card/close_btn", "dt_imp install_complete_card/mini_btn",
        "dt_imp install_complete_card/complete_btn"}},
      {"partner start", [] { ui_report::ReportSdkStartCardExposure(true, false); },
       {"dt_imp install_start_card/confirm_btn", "dt_imp install_start_card/cancel_btn",
        "dt_imp install_start_card/authorize_option", "dt_imp install_start_card/terms_label"}},
      {"partner installing", [] { ui_report::ReportSdkInstallingCardExposure(true); },
       {"dt_imp installing_card/none_element"}},
      {"message box", [] { ui_report::ReportPopupExposure(true, "quit_install_card", "installing_card"); },
       {"dt_imp quit_install_card/close_btn", "dt_imp quit_install_card/confirm_btn",
        "dt_imp quit_install_card/cancel_btn"}},
      {"feedback box", [] { ui_report::ReportPopupExposure(false, "install_feedback_tip_card", "installing_card"); },
       {"dt_imp_end install_feedback_tip_card/close_btn", "dt_imp_end install_feedback_tip_card/joinnubi_btn",
        "dt_imp_end install_feedback_tip_card/forum_btn"}},
      {"end of an unknown card", [] { ui_report::ReportCardExposureEnd({"quit_install_card", false}); }, {}},
      {"end of the current complete card", [] { ui_report::ReportCardExposureEnd({"install_complete_card", true}); },
       {"dt_imp_end install_complete_card/close_btn", "dt_imp_end install_complete_card/mini_btn",
        "dt_imp_end install_complete_card/complete_btn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the trail of a row would start with the events of the rows before it.
    rec_.Clear();
    c.send();
    EXPECT_EQ(Trail(), c.trail);
  }
}

TEST_F(UiReportTest, ElementParameters) {
  g_config->authorize_option_checked = true;
  // The desktop option differs from its two neighbours, so a value taken from the wrong one of
  // these fields shows up below.
  g_config->create_start_menu_link = 0;
  g_config->create_desktop_link = 1;
  g_config->auto_start_market = 0;
  // The second argument is what comes back as "legacy": true here gives "1" on each element of the
  // card.
  ui_report::ReportStartCardExposure(true, true);
  for (const auto& e : rec_.Events()) {
    EXPECT_EQ(e.Get("legacy"), "1") << e.Get("element_id");
    EXPECT_EQ(e.Has("setup"), e.Get("element_id") == "authorize_option");
  }
  // Index 3 is authorize_option in the start card's order, so inserting an element before it moves
  // this index.
  EXPECT_EQ(rec_.Events()[3].Get("setup"), "enable");

  rec_.Clear();
  ui_report::ReportCustomCardExposure(true);
  const auto ev = rec_.Events();
  // The indexes follow the custom card's order: 0 browse_btn, 1 start menu, 2 desktop link, 3 auto
  // start. The browse button is no option and has no "setup"; the others turn 0 into "disable" and
  // 1 into "enable".
  EXPECT_FALSE(ev[0].Has("setup"));
  EXPECT_EQ(ev[1].Get("setup"), "disable");
  EXPECT_EQ(ev[2].Get("setup"), "enable");
  EXPECT_EQ(ev[3].Get("setup"), "disable");

  rec_.Clear();
  ui_report::ReportInstallingCardExposure(true);
  // This card takes no legacy argument, yet its close button (index 0) reports "0", while the
  // feedback icon (index 2) leaves the parameter out.
  EXPECT_EQ(rec_.Events()[0].Get("legacy"), "0");
  EXPECT_FALSE(rec_.Events()[2].Has("legacy"));
}

TEST_F(UiReportTest, InstallingCardEndCarriesTheRunsErrorAndDuration) {
  g_config->error_code = 2;
  // Reported in whole milliseconds, with the rest cut off: 123456789 / 10000 = 12345.6789, which
  // gives "12345".
  g_config->duration = 123456789;  // 100-ns units
  ui_report::ReportCardExposureEnd({"installing_card", false});
  const auto ends = rec_.Named("dt_imp_end");
  // Four is the size of the installing card's element set; the error and duration are repeated on
  // each of its end events.
  ASSERT_EQ(ends.size(), 4u);
  for (const auto& e : ends) {
    EXPECT_EQ(e.Get("error_code"), "2");
    EXPECT_EQ(e.Get("duration_time"), "12345");
  }
  rec_.Clear();
  // The config still holds the duration, so its absence here shows that the start of the exposure
  // leaves it out, not that there was none to send.
  ui_report::ReportInstallingCardExposure(true);
  for (const auto& e : rec_.Events()) EXPECT_FALSE(e.Has("duration_time"));
}

TEST_F(UiReportTest, PopupsErrorsAndPartnerPage) {
  g_config->error_code = 101;
  // Five milliseconds in 100-ns units, hence the "5" expected below.
  g_config->duration = 50000;
  ui_report::ReportPopupExposure(true, "quit_install_card", ui_report::kNoneCard);
  // The third argument of the exposure call arrives as source_card_id, and the error code comes
  // from the config.
  for (const auto& e : rec_.Events()) {
    EXPECT_EQ(e.Get("source_card_id"), "none_card");
    EXPECT_EQ(e.Get("error_code"), "101");
  }
  rec_.Clear();
  ui_report::ReportPopupClick("quit_install_card", "installing_card", "confirm_btn");
  ui_report::ReportPopupClick("quit_install_card", "installing_card", "cancel_btn", {{"extra", "x"}});
  auto clicks = rec_.Named("dt_clck");
  ASSERT_EQ(clicks.size(), 2u);
  // Only the confirm click of the two carries the run's duration. The cancel click goes without it
  // but passes its extra parameter through.
  EXPECT_EQ(clicks[0].Get("duration_time"), "5");
  EXPECT_FALSE(clicks[1].Has("duration_time"));
  EXPECT_EQ(clicks[1].Get("extra"), "x");

  rec_.Clear();
  // This value switches page_id from popup_install, seen in the first test, to popup_sdk_install.
  g_config->install_ui = 1;
  g_config->current_component = "QuorBox";
  g_config->detail_code_1 = -5;
  g_config->error_message = "https://h/x.7z";
  // Takes no arguments: the component, codes, message and duration are read from the config, so
  // they must be set before the call. The negative detail code is sent as signed decimal text.
  ui_report::ReportInstallError();
  ui_report::ReportInstallerUpdate(1, false);
  ui_report::ReportCommonAction("start");
  const auto ev = rec_.Events();
  // One event for each of the three calls, in call order, which the indexes below rely on.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "dt_error");
  EXPECT_EQ(ev[0].Get("page_id"), "popup_sdk_install");
  EXPECT_EQ(ev[0].Get("card_id"), "installing_card");
  EXPECT_EQ(ev[0].Get("current_component"), "QuorBox");
  EXPECT_EQ(ev[0].Get("detail_code_1"), "-5");
  EXPECT_EQ(ev[0].Get("error_message"), "https://h/x.7z");
  EXPECT_EQ(ev[0].Get("duration_time"), "5");
  EXPECT_EQ(ev[1].name, "installer_update");
  EXPECT_EQ(ev[1].Get("update_step"), "1");
  EXPECT_EQ(ev[1].Get("result"), "0");
  EXPECT_EQ(ev[2].name, "common_action");
  EXPECT_EQ(ev[2].Get("state"), "start");
  EXPECT_EQ(ev[2].Get("appid"), "com.example.app");
}

}  // namespace
}  // namespace kestrio::test
