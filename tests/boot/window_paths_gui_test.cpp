// The main install window's other paths, as a person meets them: the automatic start, the image
// carousel, the feedback box, the minimise button, the wait for the store client after a
// hand-over, an engine that is already installed and an engine failure. The packed installer runs
// as a child in a fresh system root against loopback servers, its window on a private X server,
// clicked with xdotool and photographed into PNG files in the build tree.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utils/registry.h"
#include "support/packed_run_test.h"
#include "support/peer_process.h"
#include "support/random_bytes.h"
#include "support/store_fixture.h"
#include "support/test_sysroot.h"
#include "support/window_manager.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Rgb = std::array<int, 3>;

constexpr int kRunMs = 180000;  // generous for sanitizer builds on a loaded machine

std::string WaitWindow(const std::string& cls) { return kestrio::test::WaitWindow(cls, kRunMs); }
fs::path DrawnShot(const std::string& window, const std::string& name) {
  return kestrio::test::DrawnShot(window, name, kRunMs);
}

// Client points of the main window (664 x 480), from the skin layout.
constexpr int kAuthorizeX = 40, kAuthorizeY = 438;
constexpr int kInstallX = 332, kInstallY = 333;
constexpr int kCloseX = 640, kMiniX = 610, kTitleButtonY = 24;
constexpr int kQuitConfirmX = 272, kQuitConfirmY = 174, kQuitCancelX = 392;
// The installing card: the display area (display_card, 664 x 355) with its four 12 x 12
// indicators in a row from x 305 at y 332, and the text row (y 387 to 409) below it with the
// progress text (x 32 to 332), the feedback icon (x 463) and the feedback label (x 482 to 627).
constexpr int kDisplayX = 120, kDisplayY = 200;
constexpr int kIndicatorY = 338;
constexpr int IndicatorX(int i) { return 311 + 13 * i; }
constexpr int kFeedbackIconX = 471, kFeedbackLabelX = 540, kTextRowY = 396;
constexpr int kTextX0 = 32, kTextX1 = 332, kTextY0 = 387, kTextY1 = 409;
// The feedback box's close button (474 x 220 box).
constexpr int kFeedbackCloseX = 440, kFeedbackCloseY = 24;

constexpr uint32_t kImageA = 0x2060c0, kImageB = 0xe0a020;

Rgb RgbOf(uint32_t c) { return {int(c >> 16 & 0xff), int(c >> 8 & 0xff), int(c & 0xff)}; }
bool Near(const Rgb& a, const Rgb& b, int tolerance = 6) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}
// The skin's own image at a point (the display card's images are drawn at their own size).
Rgb SkinPixel(const std::string& image, int x, int y) {
  return PixelAt(fs::path(KESTRIO_SOURCE_DIR) / "skin" / "img" / image, x, y);
}
// Pixels of a rectangle of a shot whose colour is close to the failure red (0xFF0055); text is
// drawn anti-aliased, so the cores of the strokes carry the colour.
int RedPixels(const fs::path& png, int x0, int y0, int x1, int y1) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return -1;
  const int channels = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  x1 = std::min(x1, gdk_pixbuf_get_width(p));
  y1 = std::min(y1, gdk_pixbuf_get_height(p));
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const guchar* at = gdk_pixbuf_get_pixels(p) + y * stride + x * channels;
      n += at[0] > 200 && at[1] < 70 && at[2] > 40 && at[2] < 140;
    }
  g_object_unref(p);
  return n;
}

// The indicator drawn as the current one: the enabled image is a solid white dot, the others are
// rings whose middle shows the picture.
int CurrentIndicator(const fs::path& shot) {
  int best = -1, whitest = -1;
  for (int i = 0; i < 4; ++i) {
    const Rgb p = PixelAt(shot, IndicatorX(i), kIndicatorY);
    const int m = std::min({p[0], p[1], p[2]});
    if (m > whitest) whitest = m, best = i;
  }
  return best;
}

class WindowPathsTest : public PackedRunTest {
 protected:
  // An X server of the test's own (started here rather than for the whole test program, so the
  // program's other tests start no second one).
  void SetUp() override {
    PackedRunTest::SetUp();
    ASSERT_TRUE(xvfb_.Start()) << xvfb_.error();
  }

  // The store client and a second component whose package is served slowly, so the installing
  // card can be watched and used. A package of up to a few MB is fetched as one slice on one
  // connection, so `rate` (bytes per second) sets how long the installing card stays.
  void ServeSlowInstall(size_t box_bytes, uint64_t rate) {
    ServeList({StorePackage(), Package("QuorBox", 2, {{"box.bin", RandomBytes(box_bytes, 7)}}, "", true)});
    api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = rate});
  }

  static std::vector<std::string> ChildEnv(std::vector<std::string> more = {}) {
    std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" KESTRIO_SOURCE_DIR "/tests/lsan.supp:detect_leaks=1"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Ticks the agreement and clicks the install button; returns once the install click is reported.
  void AgreeAndInstall(const std::string& win) {
    ASSERT_FALSE(DrawnShot(win, "main_paths_start_card").empty());
    Click(win, kAuthorizeX, kAuthorizeY);
    ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs)) << Log();
    Click(win, kInstallX, kInstallY);
    ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "install_btn"); }, kRunMs)) << Log();
  }

  bool HasClick(const std::string& card, const std::string& element) const {
    for (const auto& e : EventsNamed("dt_clck"))
      if (e.Param("card_id") == card && e.Param("element_id") == element) return true;
    return false;
  }

  // Repeats `act` and a shot until the display area shows what `want` accepts (the carousel
  // timer may turn the image between a click and its shot); the shot, or "" on time-out.
  template <typename Act, typename Want>
  fs::path ShowUntil(const std::string& win, const std::string& name, Act act, Want want) {
    fs::path shot;
    const bool seen = WaitUntil(
        [&] {
          act();
          shot = Shot(win, name);
          return !shot.empty() && SizeOf(shot).height == 480 && want(PixelAt(shot, kDisplayX, kDisplayY));
        },
        kRunMs);
    return seen ? shot : fs::path();
  }

  XvfbServer xvfb_;
};

// Automatic mode starts at once without the agreement and closes after the install; a second
// window run then finds the engine installed, shows no window and only starts the store client.
TEST_F(WindowPathsTest, AutomaticModeInstallsAtOnceAndALaterRunFindsTheEngineInstalled) {
  ServeSlowInstall(1 << 20, 256 * 1024);
  channel_install_mode_ = 1;
  {
    PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, ChildEnv());
    const std::string win = WaitWindow("kestrio_install");
    ASSERT_FALSE(win.empty()) << Log();
    ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs)) << Log();
    Shot(win, "main_automatic_installing");
    auto code = installer.Wait(kRunMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << Log();
    EXPECT_TRUE(FindWindowOf("kestrio_install").empty());
  }
  // Nobody clicked: the install click is the window's own, and the start card was shown and left
  // without the user (legacy "1") in every element of its exposure's begin and end.
  EXPECT_TRUE(WaitUntil([&] { return HasClick("install_start_card", "install_btn"); }, kRunMs));
  EXPECT_FALSE(Has("dt_clck", "element_id", "authorize_option"));
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_imp_end", "card_id", "install_start_card"); }, kRunMs));
  for (const char* code : {"dt_imp", "dt_imp_end"}) {
    int elements = 0;
    for (const auto& e : EventsNamed(code)) {
      if (e.Param("card_id") != "install_start_card") continue;
      ++elements;
      EXPECT_EQ(e.Param("legacy"), "1") << code << " " << e.Param("element_id");
    }
    EXPECT_GE(elements, 1) << code;
  }
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "install_complete_card"); }, kRunMs));
  EXPECT_TRUE(EventsNamed("dt_error").empty());
  ASSERT_EQ(WaitForStoreStarts(StoreExe(), 1).size(), 1u) << Log();

  // The second run, with the user's window: it never appears, and no package is fetched again.
  channel_install_mode_ = 0;
  const size_t fetched = api_.RequestsTo("/pkg/QuorBox.7z").size();
  PeerProcess again(Packed(Channel(), "KestrioInstallerAgain.exe"), {"--engine-type", "1"}, ChildEnv());
  bool seen = false;
  std::optional<int> code;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunMs);
  while (!(code = again.Wait(100)).has_value() && std::chrono::steady_clock::now() < deadline) {
    seen = seen || !FindWindowOf("kestrio_install").empty();
  }
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_FALSE(seen);
  EXPECT_NE(Log().find("kestrio already install"), std::string::npos) << Log();
  EXPECT_EQ(api_.RequestsTo("/pkg/QuorBox.7z").size(), fetched);
  const auto starts = WaitForStoreStarts(StoreExe(), 2);
  ASSERT_EQ(starts.size(), 2u) << Log();
  EXPECT_NE(starts[1].dump().find("callAppAutoAdaptiveEnv"), std::string::npos) << starts[1].dump();
}

// During one slow install: the downloaded carousel images and the indicators, the feedback box,
// and the minimise button; the install then ends as usual.
TEST_F(WindowPathsTest, CarouselFeedbackBoxAndMinimiseDuringAnInstall) {
  WindowManager wm(root_.path());  // for the minimise button
  api_.AddFile("/img/carousel_a.png", SolidPng(kImageA, 664, 355));
  api_.AddFile("/img/carousel_b.png", SolidPng(kImageB, 664, 355));
  ServeSlowInstall(1 << 20, 24 * 1024);
  json urls = {api_.Url("/img/carousel_a.png"), api_.Url("/img/carousel_b.png")};
  // pullup_type 0: the complete action starts no store client, so no wait for its lock.
  PeerProcess installer(Packed(Channel({{"carousel_image_url", urls}, {"pullup_type", 0}})), {"--engine-type", "1"},
                        ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_NO_FATAL_FAILURE(AgreeAndInstall(win));
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "installing_card"); }, kRunMs)) << Log();

  // The first image comes first and the timer turns to the next one by itself.
  const fs::path first = ShowUntil(win, "main_carousel_image_0", [] {}, [](Rgb p) { return Near(p, RgbOf(kImageA)); });
  ASSERT_FALSE(first.empty()) << Log();
  EXPECT_EQ(CurrentIndicator(first), 0);
  EXPECT_FALSE(ShowUntil(win, "main_carousel_timer_next", [] {}, [](Rgb p) { return Near(p, RgbOf(kImageB)); }).empty());
  // The indicators: the second is the second image; the third and the fourth have no image of
  // the channel's and show the skin's own.
  const fs::path second = ShowUntil(
      win, "main_carousel_image_1", [&] { Click(win, IndicatorX(1), kIndicatorY); },
      [](Rgb p) { return Near(p, RgbOf(kImageB)); });
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(CurrentIndicator(second), 1);
  for (int i : {2, 3}) {
    const Rgb skin = SkinPixel("carousel_" + std::to_string(i) + ".png", kDisplayX, kDisplayY);
    ASSERT_FALSE(Near(skin, RgbOf(kImageA)) || Near(skin, RgbOf(kImageB))) << i;
    const fs::path shot = ShowUntil(
        win, "main_carousel_skin_" + std::to_string(i), [&] { Click(win, IndicatorX(i), kIndicatorY); },
        [&](Rgb p) { return Near(p, skin); });
    ASSERT_FALSE(shot.empty()) << i;
    EXPECT_EQ(CurrentIndicator(shot), i);
  }
  EXPECT_EQ(api_.RequestsTo("/img/carousel_a.png").size(), 1u);

  // The feedback link and its icon open the feedback box; once it is closed, the click is
  // reported with the element that opened it.
  struct Opener {
    const char* element;
    int x;
  };
  for (const Opener& o : {Opener{"feedback_label", kFeedbackLabelX}, Opener{"feedback_icon", kFeedbackIconX}}) {
    Click(win, o.x, kTextRowY);
    const std::string box = WaitWindow("kestrio_install_feedback_box");
    ASSERT_FALSE(box.empty()) << o.element << Log();
    const fs::path box_shot = DrawnShot(box, std::string("main_feedback_box_from_") + o.element);
    ASSERT_FALSE(box_shot.empty());
    EXPECT_EQ(SizeOf(box_shot).width, 474);
    EXPECT_FALSE(HasClick("installing_card", o.element));
    Click(box, kFeedbackCloseX, kFeedbackCloseY);
    ASSERT_TRUE(WaitUntil([&] { return FindWindowOf("kestrio_install_feedback_box").empty(); }, kRunMs));
    EXPECT_TRUE(WaitUntil([&] { return HasClick("installing_card", o.element); }, kRunMs)) << o.element << Log();
    EXPECT_FALSE(FindWindowOf("kestrio_install").empty());
  }

  // The minimise button has the window manager iconify the window.
  ASSERT_FALSE(Shot(win, "main_before_minimise").empty());
  Click(win, kMiniX, kTitleButtonY);
  EXPECT_TRUE(WaitUntil([&] { return MapState(win) == "IsUnMapped"; }, kRunMs)) << MapState(win) << Log();
  EXPECT_TRUE(WaitUntil([&] { return HasClick("installing_card", "mini_btn"); }, kRunMs)) << Log();

  // Minimised, the install still ends and the window goes.
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(EventsNamed("dt_error").empty());
  EXPECT_TRUE(StoreStarts(StoreExe()).empty());
}

// Every image must be there: with one of two images missing, the skin's own are shown, also for
// the index whose image did arrive. The run is then cancelled.
TEST_F(WindowPathsTest, CarouselWithAMissingImageShowsTheSkinsOwn) {
  api_.AddFile("/img/carousel_a.png", SolidPng(kImageA, 664, 355));
  ServeSlowInstall(1 << 20, 24 * 1024);
  json urls = {api_.Url("/img/carousel_a.png"), api_.Url("/img/missing.png")};
  PeerProcess installer(Packed(Channel({{"carousel_image_url", urls}})), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  // Both images were tried: the missing one by both download ways.
  ASSERT_TRUE(WaitUntil([&] { return api_.RequestsTo("/img/missing.png").size() >= 2; }, kRunMs)) << Log();
  ASSERT_EQ(api_.RequestsTo("/img/carousel_a.png").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(AgreeAndInstall(win));
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "installing_card"); }, kRunMs)) << Log();

  for (int i : {0, 1}) {
    const Rgb skin = SkinPixel("carousel_" + std::to_string(i) + ".png", kDisplayX, kDisplayY);
    const fs::path shot = ShowUntil(
        win, "main_carousel_missing_" + std::to_string(i), [&] { Click(win, IndicatorX(i), kIndicatorY); },
        [&](Rgb p) { return Near(p, skin); });
    ASSERT_FALSE(shot.empty()) << i;
    EXPECT_FALSE(Near(PixelAt(shot, kDisplayX, kDisplayY), RgbOf(kImageA))) << i;
  }

  Click(win, kCloseX, kTitleButtonY);
  const std::string box = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(box.empty()) << Log();
  Click(box, kQuitConfirmX, kQuitConfirmY);
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 102) << Log();
}

// While this file exists, the store client fixture started with the KESTRIO_STORE_HOLD setting
// stays open, as a store client that its user keeps open.
struct StoreHold {
  explicit StoreHold(fs::path f) : file(std::move(f)) { std::ofstream(file) << "hold\n"; }
  ~StoreHold() { Release(); }
  void Release() {
    std::error_code ec;
    fs::remove(file, ec);
  }
  fs::path file;
};

// Runs to the hand-over: app priority, the engine installed, the store client started with the
// app and kept open by its user until the hold is released.
class HandOverTest : public WindowPathsTest {
 protected:
  void StartHandOver() {
    ServeList({StorePackage()});
    installer_ = std::make_unique<PeerProcess>(Packed(Channel({{"install_priority", 1}})),
                                               std::vector<std::string>{"--engine-type", "1"},
                                               ChildEnv({"KESTRIO_STORE_HOLD=" + hold_.file.string()}));
    win_ = WaitWindow("kestrio_install");
    ASSERT_FALSE(win_.empty()) << Log();
    ASSERT_NO_FATAL_FAILURE(AgreeAndInstall(win_));
    ASSERT_TRUE(WaitUntil([&] { return !StoreStarts(StoreExe()).empty(); }, kRunMs)) << Log();
    EXPECT_NE(StoreStarts(StoreExe())[0].dump().find("installAndNoticeDownloader"), std::string::npos);
  }

  StoreHold hold_{root_.path() / "store_hold"};
  std::unique_ptr<PeerProcess> installer_;
  std::string win_;
};

// The window stays until the store client has exited; the store client's own exit message asks
// the quit question meanwhile.
TEST_F(HandOverTest, WaitsForTheStoreClientToExit) {
  StartHandOver();
  // The window looks every 5 s after a first 5 s; it has looked twice by then and stays.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_FALSE(FindWindowOf("kestrio_install").empty()) << Log();
  Shot(win_, "main_handover_wait");
  EXPECT_FALSE(Has("dt_imp", "card_id", "install_complete_card"));

  // The store client says it is closing: the window asks whether to quit; the user stays.
  PeerProcess peer(FixturePath("ipc_peer"), {});
  ASSERT_TRUE(peer.WaitForLine("READY " + std::to_string(peer.pid()), kRunMs));
  SendAppState(peer, "com.demo.app", "kestrio_store_exit", "0");
  const std::string box = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(box.empty()) << Log();
  ASSERT_FALSE(DrawnShot(box, "main_handover_quit_box").empty());
  EXPECT_TRUE(WaitUntil([&] { return HasClick("installing_card", "close_btn"); }, kRunMs)) << Log();
  Click(box, kQuitCancelX, kQuitConfirmY);
  ASSERT_TRUE(WaitUntil([&] { return FindWindowOf("kestrio_install_messagebox").empty(); }, kRunMs));
  EXPECT_FALSE(FindWindowOf("kestrio_install").empty());

  // The store client exits: the window completes, starts the store client for the app, and ends.
  hold_.Release();
  auto code = installer_->Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "install_complete_card"); }, kRunMs));
  const auto starts = WaitForStoreStarts(StoreExe(), 2);
  ASSERT_EQ(starts.size(), 2u) << Log();
  EXPECT_NE(starts[1].dump().find("callAppAutoAdaptiveEnv"), std::string::npos) << starts[1].dump();
}

// The store client says it is closing and then exits, while its quit question is still open:
// the window completes as after any exit of the store client, and the unanswered question goes
// with the window.
TEST_F(HandOverTest, StoreClientExitWhileItsQuitQuestionIsOpenStillCompletes) {
  StartHandOver();
  PeerProcess peer(FixturePath("ipc_peer"), {});
  ASSERT_TRUE(peer.WaitForLine("READY " + std::to_string(peer.pid()), kRunMs));
  SendAppState(peer, "com.demo.app", "kestrio_store_exit", "0");
  ASSERT_FALSE(WaitWindow("kestrio_install_messagebox").empty()) << Log();
  hold_.Release();

  // Nobody answers the question: the run ends by itself.
  auto code = installer_->Wait(kRunMs);
  ASSERT_TRUE(code.has_value()) << Log();
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "install_complete_card"); }, kRunMs));
  EXPECT_EQ(WaitForStoreStarts(StoreExe(), 2).size(), 2u) << Log();
}

struct FailureCase {
  enum Kind { kMissingPackage, kWrongMd5, kSetupFails } kind;
  const char* name;
  int exit_code;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EngineFailureTest : public WindowPathsTest, public ::testing::WithParamInterface<FailureCase> {};

// The failure stays on the installing card in red, is reported, and the window waits for its
// user; its close button works again, and closing (through the quit question) ends the run with
// the engine's code.
TEST_P(EngineFailureTest, ShowsTheFailureInRedAndClosingEndsWithItsCode) {
  const FailureCase& c = GetParam();
  json box = Package("QuorBox", 2, {{"box.bin", RandomBytes(64 * 1024, 7)}},
                     c.kind == FailureCase::kSetupFails ? "exit 3" : "");
  if (c.kind == FailureCase::kMissingPackage) api_.SetFaults("/pkg/QuorBox.7z", {.status = 404});
  if (c.kind == FailureCase::kWrongMd5) box["md5"] = "0123456789ABCDEF0123456789ABCDEF";
  ServeList({StorePackage(), box});
  PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_NO_FATAL_FAILURE(AgreeAndInstall(win));
  ASSERT_TRUE(WaitUntil([&] { return !EventsNamed("dt_error").empty(); }, kRunMs)) << Log();
  EXPECT_EQ(EventsNamed("dt_error").front().Param("error_code"), std::to_string(c.exit_code));

  fs::path shot;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shot = Shot(win, std::string("main_failure_text_") + c.name);
        return !shot.empty() && RedPixels(shot, kTextX0, kTextY0, kTextX1, kTextY1) > 20;
      },
      kRunMs))
      << Log();
  // Nothing below the text row is red.
  EXPECT_EQ(RedPixels(shot, 0, kTextY1, 664, 480), 0);
  EXPECT_FALSE(FindWindowOf("kestrio_install").empty());

  Click(win, kCloseX, kTitleButtonY);
  const std::string quit = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(quit.empty()) << Log();
  Click(quit, kQuitConfirmX, kQuitConfirmY);
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, c.exit_code) << Log();
  EXPECT_TRUE(WaitUntil([&] { return HasClick("installing_card", "close_btn"); }, kRunMs));
}

INSTANTIATE_TEST_SUITE_P(Window, EngineFailureTest,
                         ::testing::Values(FailureCase{FailureCase::kMissingPackage, "download", 2},
                                           FailureCase{FailureCase::kWrongMd5, "md5", 7},
                                           // in the install stage, while the close button was locked
                                           FailureCase{FailureCase::kSetupFails, "setup", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrio::test
