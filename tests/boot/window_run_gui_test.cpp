// The packed installer run as a user runs it, with its windows on a private X server, in a fresh
// system root against the loopback API, package and report servers; driven by real X input
// (xdotool) and photographed (xwd) into PNG files in the build tree.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/contrast.h"
#include "support/packed_run_test.h"
#include "support/peer_process.h"
#include "support/random_bytes.h"
#include "support/run_program.h"
#include "support/store_fixture.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  XvfbServer server_;
};
auto* const g_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

constexpr int kRunMs = 180000;  // generous for sanitizer builds on a loaded machine

std::string WaitWindow(const std::string& cls) { return kestrio::test::WaitWindow(cls, kRunMs); }
fs::path DrawnShot(const std::string& window, const std::string& name) {
  return kestrio::test::DrawnShot(window, name, kRunMs);
}

class WindowRunTest : public PackedRunTest {
 protected:
  // The store client and a slow second component, so the installing card can be watched.
  void ServeSlowInstall(size_t box_bytes = 1 << 20) {
    ServeList({StorePackage(), Package("QuorBox", 2, {{"box.bin", RandomBytes(box_bytes, 7)}}, "", true)});
    api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 128 * 1024});
  }

  static std::vector<std::string> ChildEnv() {
    return {"LSAN_OPTIONS=suppressions=" KESTRIO_SOURCE_DIR "/tests/lsan.supp:detect_leaks=1"};
  }

  // The agreement ticked and the install clicked, until the slow package is being fetched.
  void AgreeAndInstall(const std::string& win);
};

// Client points of the main window's controls (664 wide; the app logo is shown for a channel app).
constexpr int kAuthorizeX = 40, kAuthorizeY = 438;
constexpr int kInstallX = 332, kInstallY = 333;
constexpr int kCloseX = 640, kCloseY = 24;
constexpr int kExpandX = 530, kExpandY = 439;
constexpr int kQuitConfirmX = 272, kQuitConfirmY = 174, kQuitCancelX = 392;
constexpr int kBarY = 420, kBarX0 = 32, kBarX1 = 631;

// What a person sees of a region of a shot: its caption or icon against its most common colour.
// (The minimise icon's line is 10 pixels long: 6 of the most contrasting pixels must reach it.)
double SeenContrast(const fs::path& shot, int x0, int y0, int x1, int y1) {
  const Picture p = LoadPicture(shot);
  if (p.empty() || x1 > p.width || y1 > p.height) return 0;
  return CaptionContrast(p, x0, y0, x1, y1, 6);
}
constexpr double kContrastFloor = 3.0;

// The title bar's mark (tile, name) and icons, and the install button's caption, on a shot of
// the main window; `installing` adds the carousel's indicator dots.
void ExpectMainWindowReadable(const fs::path& shot, bool installing) {
  struct Region {
    const char* what;
    int x0, y0, x1, y1;
  };
  std::vector<Region> regions = {
      {"the title mark's tile", 12, 12, 36, 36},   {"the title mark's name", 37, 14, 104, 34},
      {"the minimise icon", 598, 12, 622, 36},     {"the close icon", 630, 12, 654, 36},
  };
  if (installing) {
    regions.push_back({"the carousel's dots", 300, 328, 362, 348});
  } else {
    regions.push_back({"the install button's caption", 262, 316, 402, 350});
  }
  for (const Region& r : regions) {
    EXPECT_GE(SeenContrast(shot, r.x0, r.y0, r.x1, r.y1), kContrastFloor) << r.what << " in " << shot;
  }
}

void WindowRunTest::AgreeAndInstall(const std::string& win) {
  Click(win, kAuthorizeX, kAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs)) << Log();
  Click(win, kInstallX, kInstallY);
  ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs)) << Log();
}

TEST_F(WindowRunTest, MainWindowAuthorizeInstallProgressAndClose) {
  ServeSlowInstall();
  PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  const fs::path start = DrawnShot(win, "main_start_card");
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(SizeOf(start).height, 480);
  ExpectMainWindowReadable(start, false);

  Click(win, kAuthorizeX, kAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs)) << Log();
  Shot(win, "main_start_card_agreed");
  Click(win, kInstallX, kInstallY);
  ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs)) << Log();

  // The bar rises while the slow package downloads.
  std::vector<int> filled;
  bool first = true;
  while (!FindWindowOf("kestrio_install").empty()) {
    const fs::path shot = Shot(win, first ? "main_installing_card" : "main_installing_card_later");
    if (!shot.empty() && SizeOf(shot).height == 480) {
      filled.push_back(FilledPixels(shot, kBarY, kBarX0, kBarX1));
      if (first) ExpectMainWindowReadable(shot, true);
      first = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  ASSERT_GE(filled.size(), 2u);
  EXPECT_LT(*std::min_element(filled.begin(), filled.end()), *std::max_element(filled.begin(), filled.end()));

  // The cards as reported: start, installing, complete; the install click carries the choices.
  for (const char* card : {"install_start_card", "installing_card", "install_complete_card"}) {
    EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", card); }, kRunMs)) << card;
  }
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_clck", "setup_create_desktop_link", "enable"); }, kRunMs));
  EXPECT_TRUE(EventsNamed("dt_error").empty());
  // The store client is started for the channel's app, and the links are made.
  EXPECT_EQ(WaitForStoreStarts(StoreExe(), 1).size(), 1u) << Log();
  EXPECT_TRUE(utils::MarkFlag(u"vevid.sdk.desktop_link.mark").IsSet());
}

TEST_F(WindowRunTest, MainWindowQuitDuringDownloadGives102) {
  ServeSlowInstall(4 << 20);
  PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_NO_FATAL_FAILURE(AgreeAndInstall(win));

  Click(win, kCloseX, kCloseY);
  const std::string box = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(box.empty()) << Log();
  Shot(box, "main_quit_box");
  // The box's confirm button ("退出"), at its place in the box's layout.
  Click(box, kQuitConfirmX, kQuitConfirmY);
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 102) << Log();
  EXPECT_FALSE(utils::RegReadQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"ChannelId").has_value());
}

TEST_F(WindowRunTest, CustomCardIs580HighAndFoldsBackTo480) {
  ServeSlowInstall();
  PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_FALSE(DrawnShot(win, "main_start_card").empty());

  Click(win, kExpandX, kExpandY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "custom_install_card"); }, kRunMs)) << Log();
  fs::path custom;
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(custom = DrawnShot(win, "main_custom_card")).height == 580; }, kRunMs));

  // Folded again: 480 high.
  Click(win, kExpandX, kExpandY);
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(DrawnShot(win, "main_start_card_folded")).height == 480; }, kRunMs));
  // The events travel on their own threads: wait for the end of the custom card's exposure.
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp_end", "card_id", "custom_install_card"); }, kRunMs));
}

// Client points of the custom card's browse button and of the advice box's only button.
constexpr int kBrowseX = 594, kBrowseY = 507;
constexpr int kAdviceConfirmX = 382, kAdviceConfirmY = 174;

// Chooses a folder in GTK's chooser as a person does: the location typed, then Return.
void ChooseFolder(const std::string& win, const fs::path& folder) {
  Click(win, kBrowseX, kBrowseY);
  const std::string chooser = WaitWindow("KestrioInstaller.exe");
  ASSERT_FALSE(chooser.empty());
  ASSERT_FALSE(DrawnShot(chooser, "main_folder_chooser").empty());
  Keys(chooser, "ctrl+l");
  Type(chooser, folder.string() + "/");
  Keys(chooser, "Return");
  ASSERT_TRUE(WaitUntil([] { return FindWindowOf("KestrioInstaller.exe").empty(); }, kRunMs));
}

TEST_F(WindowRunTest, FolderChoiceAdvisesOnRemovableAndHardDisksAndTheInstallGoesWhereChosen) {
  // C: a hard disk, D: an SSD with room (so the default folder is on D:), E: a USB stick.
  for (const char* d : {"drive_d", "drive_e/Games", "drive_c/Games"}) fs::create_directories(root_.path() / d);
  const int64_t gib = int64_t(1) << 30;
  root_.WriteDrives({{"C", {{"path", "drive_c"}, {"fs", "NTFS"}, {"ssd", false}, {"disk", 0}, {"free_bytes", 60 * gib}}},
                     {"D", {{"path", "drive_d"}, {"fs", "NTFS"}, {"ssd", true}, {"disk", 1}, {"free_bytes", 40 * gib}}},
                     {"E", {{"path", "drive_e"}, {"fs", "FAT32"}, {"fixed", false}, {"usb", true}, {"disk", 2}}}});
  ServeSlowInstall();
  // What GTK's chooser drops is left to GTK (see the file); its frames are only seen with full
  // unwinding.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> env = {
      "LSAN_OPTIONS=suppressions=" KESTRIO_SOURCE_DIR "/tests/lsan_folder_chooser.supp:detect_leaks=1",
      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "fast_unwind_on_malloc=0"};
  // No store start at the end (pullup_type 0).
  PeerProcess installer(Packed(Channel({{"pullup_type", 0}})), {"--engine-type", "1"}, env);
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_FALSE(DrawnShot(win, "main_start_card").empty());
  Click(win, kExpandX, kExpandY);
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(DrawnShot(win, "main_custom_card_ssd")).height == 580; }, kRunMs));

  // A folder on the USB stick: the removable-drive advice, and the path is not taken.
  ChooseFolder(win, root_.path() / "drive_e" / "Games");
  std::string box = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(box.empty()) << Log();
  ASSERT_FALSE(DrawnShot(box, "main_folder_removable_box").empty());
  Click(box, kAdviceConfirmX, kAdviceConfirmY);
  ASSERT_TRUE(WaitUntil([] { return FindWindowOf("kestrio_install_messagebox").empty(); }, kRunMs));
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "removeable_tip_card"); }, kRunMs));

  // A folder on the hard disk while an SSD exists: the SSD advice, and the path stays chosen.
  ChooseFolder(win, root_.path() / "drive_c" / "Games");
  box = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(box.empty()) << Log();
  ASSERT_FALSE(DrawnShot(box, "main_folder_ssd_box").empty());
  Click(box, kAdviceConfirmX, kAdviceConfirmY);
  ASSERT_TRUE(WaitUntil([] { return FindWindowOf("kestrio_install_messagebox").empty(); }, kRunMs));
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp", "card_id", "install_ssd_tip_card"); }, kRunMs));
  EXPECT_TRUE(Has("dt_clck", "element_id", "browse_btn"));
  ASSERT_FALSE(DrawnShot(win, "main_custom_card_chosen").empty());

  // Installed into the chosen folder, not the USB stick's and not the default one.
  Click(win, kAuthorizeX, kAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs));
  Click(win, kInstallX, kInstallY);
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"InstallPath", u""), u"C:\\Games\\Kestrio")
      << Log();
  EXPECT_FALSE(fs::is_empty(root_.path() / "drive_c" / "Games" / "Kestrio"));
  EXPECT_TRUE(fs::is_empty(root_.path() / "drive_e" / "Games"));
}

TEST_F(WindowRunTest, MainWindowQuitCancelledLetsTheInstallFinish) {
  ServeSlowInstall();
  // pullup_type 0: the finished install starts no store client.
  PeerProcess installer(Packed(Channel({{"pullup_type", 0}})), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_FALSE(DrawnShot(win, "main_start_card").empty());
  ASSERT_NO_FATAL_FAILURE(AgreeAndInstall(win));
  Click(win, kCloseX, kCloseY);
  const std::string box = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(box.empty()) << Log();
  ASSERT_FALSE(DrawnShot(box, "main_quit_box").empty());
  Click(box, kQuitCancelX, kQuitConfirmY);
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(utils::RegReadQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"ChannelId").has_value());
}

TEST_F(WindowRunTest, WithoutADisplayBothWindowsEndWith104) {
  ServeSlowInstall();
  const fs::path exe = Packed(Channel());
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--install-ui", "1"}}) {
    std::vector<std::string> env = ChildEnv();
    env.push_back("DISPLAY=:9997");  // no server there
    PeerProcess installer(exe, args, env);
    auto code = installer.Wait(kRunMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 104) << Log();
  }
  EXPECT_NE(Log().find("install window not created"), std::string::npos) << Log();
  EXPECT_NE(Log().find("partner window not created"), std::string::npos) << Log();
  EXPECT_TRUE(api_.RequestsTo("/pkg/QuorBox.7z").empty());
}

// Client points of the partner window's controls (606 x 412).
constexpr int kSdkAuthorizeX = 48, kSdkAuthorizeY = 347;
constexpr int kSdkCancelX = 349, kSdkConfirmX = 493, kSdkButtonY = 348;
constexpr int kSdkIconX = 303, kSdkIconY = 208;
constexpr int kSdkBarY = 369, kSdkBarX0 = 40, kSdkBarX1 = 565;

class PartnerRunTest : public WindowRunTest {
 protected:
  // The icon: a red square, or bytes that are no image.
  void ServeAppDetail(bool good_icon = true) {
    api_.AddFile("/img/app_icon.png", good_icon ? SolidPng(0xff0000) : std::string("<html>not an image</html>"));
    json entry = {{"pkg_name", "com.demo.app"}, {"app_name", "星际农场"}, {"icon", api_.Url("/img/app_icon.png")},
                  {"downloader_icon", api_.Url("/img/app_icon.png")}};
    json reply = {{"code", 0}, {"data", {{"apps", {{"com.demo.app", entry}}}}}};
    api_.SetReply(ApiServer::kAppDetail, ApiServer::Reply(200, reply.dump()));
  }
  static std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--install-ui", "1", "--engine-type", "1", "--sdk-product", "demo"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

TEST_F(PartnerRunTest, NameAndIconConfirmInstallAndEndOnItsAppsCompletion) {
  ServeAppDetail();
  ServeSlowInstall();
  PeerProcess installer(Packed(Channel()), Args({"--app-install-mode", "1"}), ChildEnv());
  const std::string win = WaitWindow("kestrio_install_sdk");
  ASSERT_FALSE(win.empty()) << Log();
  EXPECT_GE(api_.RequestsTo(ApiServer::kAppDetail).size(), 1u);
  EXPECT_GE(api_.RequestsTo("/img/app_icon.png").size(), 1u);
  const fs::path start = DrawnShot(win, "sdk_start_card");
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(SizeOf(start).width, 606);
  EXPECT_EQ(PixelAt(start, kSdkIconX, kSdkIconY), (std::array<int, 3>{255, 0, 0}));

  Click(win, kSdkAuthorizeX, kSdkAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs)) << Log();
  Click(win, kSdkConfirmX, kSdkButtonY);
  ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs)) << Log();
  Shot(win, "sdk_installing_card");

  // With app priority the window stays after the engine's finish (the partner mark is set then).
  ASSERT_TRUE(WaitUntil([] { return utils::MarkFlag(u"vevid.sdk.mark").IsSet(); }, kRunMs)) << Log();
  ASSERT_FALSE(FindWindowOf("kestrio_install_sdk").empty());

  PeerProcess peer(FixturePath("ipc_peer"), {});
  ASSERT_TRUE(peer.WaitForLine("READY " + std::to_string(peer.pid()), kRunMs));
  // Another app's completion is not this window's; its own app's progress is (0.5 -> 80 %).
  SendAppState(peer, "com.other.app", "app_install_complete", "1");
  SendAppState(peer, "com.demo.app", "app_downloading", "0.5");
  fs::path shot;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shot = Shot(win, "sdk_installing_card_app");
        return !shot.empty() && FilledPixels(shot, kSdkBarY, kSdkBarX0, kSdkBarX1) > (kSdkBarX1 - kSdkBarX0) * 7 / 10;
      },
      kRunMs))
      << Log();
  EXPECT_FALSE(FindWindowOf("kestrio_install_sdk").empty());

  SendAppState(peer, "com.demo.app", "app_install_complete", "1");
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_imp_end", "card_id", "installing_card"); }, kRunMs));
  EXPECT_EQ(EventsNamed("dt_imp").front().Param("page_id"), "popup_sdk_install");
}

TEST_F(PartnerRunTest, CancelRunsNoInstallAndAnIconThatIsNoImageLeavesTheSkinsOwn) {
  ServeAppDetail(false);
  ServeSlowInstall();
  PeerProcess installer(Packed(Channel()), Args(), ChildEnv());
  const std::string win = WaitWindow("kestrio_install_sdk");
  ASSERT_FALSE(win.empty()) << Log();
  const fs::path start = DrawnShot(win, "sdk_start_card_default_icon");
  ASSERT_FALSE(start.empty());
  EXPECT_NE(PixelAt(start, kSdkIconX, kSdkIconY), (std::array<int, 3>{255, 0, 0}));
  EXPECT_NE(PixelAt(start, kSdkIconX, kSdkIconY), (std::array<int, 3>{0, 0, 0}));

  // The title mark, the close icon and the disabled confirm button's caption can be read; ticking
  // and unticking the agreement brings the button back as it was.
  EXPECT_GE(SeenContrast(start, 12, 12, 36, 36), kContrastFloor) << "the title mark's tile";
  EXPECT_GE(SeenContrast(start, 37, 14, 104, 34), kContrastFloor) << "the title mark's name";
  EXPECT_GE(SeenContrast(start, 570, 12, 594, 36), kContrastFloor) << "the close icon";
  EXPECT_GE(SeenContrast(start, kSdkConfirmX - 60, kSdkButtonY - 18, kSdkConfirmX + 60, kSdkButtonY + 18),
            kContrastFloor)
      << "the disabled confirm button's caption";
  auto authorize_clicks = [&] {
    size_t n = 0;
    for (const auto& e : EventsNamed("dt_clck")) n += e.Param("element_id") == "authorize_option";
    return n;
  };
  Click(win, kSdkAuthorizeX, kSdkAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return authorize_clicks() == 1; }, kRunMs)) << Log();
  Click(win, kSdkAuthorizeX, kSdkAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return authorize_clicks() == 2; }, kRunMs)) << Log();
  const Picture before = LoadPicture(start);
  Picture after;
  auto button_as_before = [&] {
    after = LoadPicture(Shot(win, "sdk_start_card_unticked"));
    if (after.empty() || after.width != before.width || after.height != before.height) return false;
    for (int y = kSdkButtonY - 24; y < kSdkButtonY + 24; ++y)
      for (int x = kSdkConfirmX - 68; x < kSdkConfirmX + 68; ++x)
        if (after.At(x, y) != before.At(x, y)) return false;
    return true;
  };
  // The window redraws after the report; give it a moment, then it must match.
  EXPECT_TRUE(WaitUntil(button_as_before, 3000)) << "the confirm button looks different after tick and untick";
  Click(win, kSdkCancelX, kSdkButtonY);
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "cancel_btn"); }, kRunMs));
  EXPECT_TRUE(api_.RequestsTo(ApiServer::kComponentList).empty());
  EXPECT_TRUE(FindWindowOf("kestrio_install_messagebox").empty());
}

// Pixels of a region that are the failure text's red (0xFF0055, softened at the glyphs' edges).
int RedPixels(const fs::path& png, int x0, int y0, int x1, int y1) {
  int red = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; x += 1) {
      const auto p = PixelAt(png, x, y);
      red += p[0] > 200 && p[1] < 120 && p[2] > 40 && p[2] < 170;
    }
  return red;
}

// The partner window's progress label row.
constexpr int kSdkLabelX0 = 40, kSdkLabelY0 = 338, kSdkLabelX1 = 340, kSdkLabelY1 = 358;

TEST_F(PartnerRunTest, EngineInstalledConfirmsByItselfShowsAppFailuresAndEndsOnAnMXAppDownload) {
  ServeAppDetail();
  ServeList({StorePackage(), Package("QuorBox", 2, {{"box.bin", "box"}})});
  // The engine installed by a silent run (which starts the store client once).
  auto first = RunProgram(Packed(Channel({{"install_mode", 2}}), "silent.exe"), {}, kRunMs);
  ASSERT_EQ(first.exit_code, 0) << first.output << Log();
  ASSERT_EQ(WaitForStoreStarts(StoreExe(), 1).size(), 1u);
  const size_t lists = api_.RequestsTo(ApiServer::kComponentList).size();

  EXPECT_FALSE(utils::MarkFlag(u"vevid.sdk.mark").IsSet());

  PeerProcess installer(Packed(Channel()), Args(), ChildEnv());
  const std::string win = WaitWindow("kestrio_install_sdk");
  ASSERT_FALSE(win.empty()) << Log();
  // Confirmed by itself (legacy), the store client started at once, no install.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : EventsNamed("dt_clck"))
          if (e.Param("element_id") == "confirm_btn" && e.Param("legacy") == "1") return true;
        return false;
      },
      kRunMs))
      << Log();
  EXPECT_EQ(WaitForStoreStarts(StoreExe(), 2).size(), 2u);
  ASSERT_FALSE(DrawnShot(win, "sdk_installing_card_engine_installed").empty());

  EXPECT_FALSE(utils::MarkFlag(u"vevid.sdk.mark").IsSet());
  // An app failure for this app: the failure text in red, and no "dt_error" (that is the engine's).
  PeerProcess peer(FixturePath("ipc_peer"), {});
  ASSERT_TRUE(peer.WaitForLine("READY " + std::to_string(peer.pid()), kRunMs));
  SendAppState(peer, "com.demo.app", "app_download_error", "0");
  fs::path shot;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shot = Shot(win, "sdk_installing_card_app_failed");
        return !shot.empty() && RedPixels(shot, kSdkLabelX0, kSdkLabelY0, kSdkLabelX1, kSdkLabelY1) > 50;
      },
      kRunMs))
      << Log();
  EXPECT_FALSE(FindWindowOf("kestrio_install_sdk").empty());

  // An "MXApp" download completion finishes the run without starting the store client again.
  json data = {{"app_id", "com.demo.app"}, {"state", "app_download_complete"}, {"progress", "1"},
               {"is_installing_engine", false}, {"engine_name", "MXApp"}};
  peer.WriteLine(R"(send {"to":10008,"msg_id":50001,"data":)" + data.dump() + R"(,"global":false})");
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(utils::MarkFlag(u"vevid.sdk.mark").IsSet());
  EXPECT_EQ(WaitForStoreStarts(StoreExe(), 2).size(), 2u);
  EXPECT_EQ(api_.RequestsTo(ApiServer::kComponentList).size(), lists);
  EXPECT_TRUE(EventsNamed("dt_error").empty());
}

TEST_F(PartnerRunTest, EngineFailureShowsTheFailureTextAndTheCloseAsksTheQuitQuestion) {
  // A partner-made app id: no app-detail request. A package that is not there: the engine fails.
  json missing = Package("QuorBox", 2, {{"box.bin", "box"}});
  missing["url"] = api_.Url("/pkg/missing.7z");
  ServeList({missing});
  PeerProcess installer(Packed(Channel({{"app_id", "com.dudivizu.install.demo"}})), Args(), ChildEnv());
  const std::string win = WaitWindow("kestrio_install_sdk");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_FALSE(DrawnShot(win, "sdk_start_card_partner_app").empty());
  EXPECT_TRUE(api_.RequestsTo(ApiServer::kAppDetail).empty());
  Click(win, kSdkAuthorizeX, kSdkAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs)) << Log();
  Click(win, kSdkConfirmX, kSdkButtonY);
  ASSERT_TRUE(WaitUntil([&] { return !EventsNamed("dt_error").empty(); }, kRunMs)) << Log();
  fs::path shot;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shot = Shot(win, "sdk_installing_card_failed");
        return !shot.empty() && RedPixels(shot, kSdkLabelX0, kSdkLabelY0, kSdkLabelX1, kSdkLabelY1) > 50;
      },
      kRunMs))
      << Log();
  // The window stays until closed; the close asks the quit question.
  EXPECT_FALSE(FindWindowOf("kestrio_install_sdk").empty());
  Click(win, 582, 24);
  const std::string box = WaitWindow("kestrio_install_messagebox");
  ASSERT_FALSE(box.empty()) << Log();
  ASSERT_FALSE(DrawnShot(box, "sdk_quit_box_after_failure").empty());
  Click(box, kQuitConfirmX, kQuitConfirmY);
  // The run ends with the download failure's code.
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 2) << Log();
}

}  // namespace
}  // namespace kestrio::test
