// A second window run while a first window run holds the install lock, on a private X server with
// a window manager: the second shows the one-button notice with no owner, and once the user
// confirms it brings the first installer's window, iconified by its minimise button, back into
// view and ends; its box events and the refusal reach the report server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/packed_run_test.h"
#include "support/peer_process.h"
#include "support/test_sysroot.h"
#include "support/window_manager.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 120000;

class SecondInstanceTest : public PackedRunTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.Start()) << x_.error();
    PackedRunTest::SetUp();
    wm_ = std::make_unique<WindowManager>(root_.path());
  }
  void TearDown() override { wm_.reset(); }

  XvfbServer x_;
  std::unique_ptr<WindowManager> wm_;
};

// Client points: the main window's minimise button, the notice's lone confirm button.
constexpr int kMiniX = 610, kMiniY = 24;
constexpr int kNoticeConfirmX = 382, kNoticeConfirmY = 174;

TEST_F(SecondInstanceTest, WindowRunShowsTheNoticeThenRaisesTheIconifiedFirstWindow) {
  ServeList({Package("QuorBox", 2, {{"box.bin", "box"}})});
  const std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" KESTRIO_SOURCE_DIR "/tests/lsan.supp:detect_leaks=1"};
  PeerProcess first(Packed(Channel(), "first.exe"), {"--engine-type", "1"}, env);
  const std::string win = WaitWindow("kestrio_install", kRunMs);
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_FALSE(DrawnShot(win, "second_instance_first_window", kRunMs).empty());
  Click(win, kMiniX, kMiniY);
  ASSERT_TRUE(WaitUntil([&] { return MapState(win) == "IsUnMapped"; }, kRunMs)) << MapState(win);
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "mini_btn"); }, kRunMs));

  PeerProcess second(Packed(Channel(), "second.exe"), {}, env);
  const std::string box = WaitWindow("kestrio_install_messagebox", kRunMs);
  ASSERT_FALSE(box.empty()) << Log();
  ASSERT_FALSE(DrawnShot(box, "second_instance_notice", kRunMs).empty());
  // No owner: the notice is nobody's transient.
  EXPECT_NE(Sh("xprop -id " + box + " WM_TRANSIENT_FOR 2>&1").find("not found"), std::string::npos);
  EXPECT_EQ(MapState(win), "IsUnMapped");
  Click(box, kNoticeConfirmX, kNoticeConfirmY);
  auto code = second.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(WaitUntil([&] { return MapState(win) == "IsViewable"; }, kRunMs)) << MapState(win);
  ASSERT_FALSE(DrawnShot(win, "second_instance_first_window_back", kRunMs).empty());
  // The first run never left its start card: nothing was installed by either.
  EXPECT_TRUE(api_.RequestsTo("/pkg/QuorBox.7z").empty());

  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t n = 0;
        for (const auto& e : EventsNamed("dt_imp_end")) n += e.Param("card_id") == "quit_install_card";
        return n >= 3;
      },
      kRunMs));
  std::vector<std::string> trail;
  for (const auto& e : reports_.Events()) {
    if (e.Param("card_id") != "quit_install_card") continue;
    trail.push_back(e.event_code + " " + e.Param("element_id"));
    EXPECT_EQ(e.Param("source_card_id"), "none_card");
    EXPECT_EQ(e.Param("error_code"), "101");
  }
  // The events travel separately, so their order on the wire is not the order they were raised in.
  std::sort(trail.begin(), trail.end());
  EXPECT_EQ(trail, (std::vector<std::string>{"dt_clck confirm_btn", "dt_imp cancel_btn", "dt_imp close_btn",
                                              "dt_imp confirm_btn", "dt_imp_end cancel_btn", "dt_imp_end close_btn",
                                              "dt_imp_end confirm_btn"}));
  EXPECT_TRUE(Has("dt_error", "error_code", "101"));
}

}  // namespace
}  // namespace kestrio::test
