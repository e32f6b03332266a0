// The packed installer run as a user runs it, with its windows on a private X server, in a fresh
// system root against the loopback API, package and report servers; driven by real X input
// (xdotool) and photographed (xwd) into PNG files in the build tree.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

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
#include "support/api_server.h"
#include "support/peer_process.h"
#include "support/random_bytes.h"
#include "support/report_server.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/store_fixture.h"
#include "support/test_sysroot.h"
#include "support/xvfb.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kRunMs = 180000;  // generous for sanitizer builds on a loaded machine

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  XvfbServer server_;
};
auto* const g_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

template <typename Pred>
bool WaitUntil(Pred pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Sh(const std::string& command) {
  return RunProgram("/bin/sh", {"-c", command}, 60000).output;
}

// The first mapped top-level window of this WM_CLASS, or "".
std::string FindWindowOf(const std::string& cls) {
  std::istringstream ids(Sh("xdotool search --onlyvisible --classname '^" + cls + "$' 2>/dev/null"));
  std::string id;
  ids >> id;
  return id;
}

std::string WaitWindow(const std::string& cls) {
  std::string id;
  WaitUntil([&] { return !(id = FindWindowOf(cls)).empty(); }, kRunMs);
  return id;
}

// A click by the X server's own input, at a point of the window's client area.
void Click(const std::string& window, int x, int y) {
  Sh("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
     " sleep 0.2 click 1");
}

fs::path ShotDir() {
  const fs::path dir = fs::path(KESTRIO_BIN_DIR).parent_path() / "screenshots";
  fs::create_directories(dir);
  return dir;
}

uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

// An X window dump (32 bits per pixel, as xwd writes for a 24-bit screen) as a PNG file.
bool XwdToPng(const std::string& xwd, const fs::path& out) {
  if (xwd.size() < 100) return false;
  const uint32_t header = Be32(xwd, 0), width = Be32(xwd, 16), height = Be32(xwd, 20), order = Be32(xwd, 28);
  const uint32_t bpp = Be32(xwd, 44), line = Be32(xwd, 48), ncolors = Be32(xwd, 76);
  const uint32_t masks[3] = {Be32(xwd, 56), Be32(xwd, 60), Be32(xwd, 64)};
  const size_t data = header + size_t(ncolors) * 12;
  if (bpp != 32 || width == 0 || height == 0 || xwd.size() < data + size_t(line) * height) return false;
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(width), int(height));
  const int stride = gdk_pixbuf_get_rowstride(p);
  guchar* pixels = gdk_pixbuf_get_pixels(p);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = data + size_t(y) * line + x * 4;
      const auto b = [&](int i) { return uint32_t(uint8_t(xwd[at + i])); };
      const uint32_t v = order == 0 ? (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0)) : (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
      for (int c = 0; c < 3; ++c) {
        const int shift = __builtin_ctz(masks[c]);
        pixels[y * stride + x * 3 + c] = guchar((v & masks[c]) >> shift);
      }
    }
  }
  const bool ok = gdk_pixbuf_save(p, out.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  return ok;
}

// Saves what the X server shows of the window; the path, or "" when it is gone.
fs::path Shot(const std::string& window, const std::string& name) {
  const fs::path out = ShotDir() / (name + ".png");
  const fs::path dump = ShotDir() / (name + ".xwd");
  Sh("xwd -silent -id " + window + " -out " + dump.string() + " 2>/dev/null");
  const bool ok = fs::exists(dump) && XwdToPng(ReadFile(dump), out);
  std::error_code ec;
  fs::remove(dump, ec);
  return ok ? out : fs::path();
}

struct Image {
  int width = 0, height = 0;
};

Image SizeOf(const fs::path& png) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return {};
  Image i{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
  g_object_unref(p);
  return i;
}

// Pixels of row y between x0 and x1 that differ from the row's pixel at x1 (the bar's empty end).
int FilledPixels(const fs::path& png, int y, int x0, int x1) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return -1;
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* row = gdk_pixbuf_get_pixels(p) + y * stride;
  auto px = [&](int x) { return std::array<int, 3>{row[x * n], row[x * n + 1], row[x * n + 2]}; };
  int filled = 0;
  for (int x = x0; x < x1; ++x) filled += px(x) != px(x1);
  g_object_unref(p);
  return filled;
}

std::array<int, 3> PixelAt(const fs::path& png, int x, int y) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return {-1, -1, -1};
  const guchar* at = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
  std::array<int, 3> v{at[0], at[1], at[2]};
  g_object_unref(p);
  return v;
}

// A shot once the window has drawn itself (its top-left corner is no longer black).
fs::path DrawnShot(const std::string& window, const std::string& name) {
  fs::path shot;
  WaitUntil(
      [&] {
        shot = Shot(window, name);
        return !shot.empty() && PixelAt(shot, 8, 8) != std::array<int, 3>{0, 0, 0};
      },
      kRunMs);
  return shot;
}

// A solid 104 x 104 PNG of one colour.
std::string SolidPng(uint32_t rgb) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 104, 104);
  gdk_pixbuf_fill(p, rgb << 8 | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(p);
  return bytes;
}

class WindowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    root_.SetMachine("elevated", false);
    api_.Configure(root_);
    reports_.Configure(root_);
    PathsConfig::Instance().Init(u"Kestrio");
    api_.SetReply(ApiServer::kUpdatePolicy,
                  ApiServer::Reply(200, R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":""}})"));
  }

  json Package(const std::string& name, int type, std::map<std::string, std::string> files,
               const std::string& behaviour = "") {
    const fs::path staging = root_.path() / "staging" / name;
    fs::create_directories(staging);
    for (const auto& [rel, bytes] : files) WriteFile(staging / rel, bytes);
    if (!behaviour.empty()) WriteFile(staging / "setup_behaviour.txt", behaviour);
    fs::copy_file(FixturePath("Setup.exe"), staging / "Setup.exe");
    const fs::path out = root_.path() / "staging" / (name + ".7z");
    auto r = RunProgram("/usr/bin/7zz", {"a", "-t7z", "-mx0", "-bd", "-bso0", out.string(), (staging / "*").string()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string bytes = ReadFile(out);
    api_.AddFile("/pkg/" + name + ".7z", bytes);
    return {{"size", bytes.size()}, {"type", type}, {"name", name}, {"url", api_.Url("/pkg/" + name + ".7z")},
            {"md5", utils::TextMd5(bytes)}, {"version", "5.1.0.100"}};
  }

  json StorePackage() {
    return Package("KestrioStore", 1,
                   {{"KestrioLauncher.exe", "launcher"}, {"Uninstall.exe", "uninstaller"},
                    {"KestrioStore.exe", ReadFile(FixturePath("KestrioStore.exe"))}, {"Kestrio.exe", "engine"},
                    {"resources/icon/apk.ico", "icon"}},
                   "store 5.1.0.100");
  }

  // The store client and a slow second component, so the installing card can be watched.
  void ServeSlowInstall(size_t box_bytes = 1 << 20) {
    ServeList({StorePackage(), Package("QuorBox", 2, {{"box.bin", RandomBytes(box_bytes, 7)}})});
    api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 128 * 1024});
  }

  void ServeList(const std::vector<json>& components) {
    json reply = {{"code", 0}, {"msg", "ok"},
                  {"data", {{"version", "5.1.0.100"}, {"exp_id", "e42"}, {"components", components}}}};
    api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, reply.dump()));
  }

  fs::path Packed(const json& channel) {
    const fs::path out = root_.path() / "dist" / "KestrioInstaller.exe";
    fs::create_directories(out.parent_path());
    auto pack = RunProgram(BinPath("kestrio-pack"),
                           {"--in", BinPath("KestrioInstaller.exe").string(), "--out", out.string(), "--json",
                            channel.dump(), "--pad", "13"});
    EXPECT_EQ(pack.exit_code, 0) << pack.output;
    return out;
  }

  static json Channel(json extra = json::object()) {
    json c = {{"channel_id", 2999}, {"app_id", "com.demo.app"}, {"install_mode", 0}, {"pullup_type", 1},
              {"create_desktop_link", 1}, {"create_start_menu_link", 1}};
    c.update(extra);
    return c;
  }

  static std::vector<std::string> ChildEnv() {
    return {"LSAN_OPTIONS=suppressions=" KESTRIO_SOURCE_DIR "/tests/lsan.supp:detect_leaks=1"};
  }

  std::string Log() const {
    return ReadFile(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) +
                                      "Zanthem\\Kestrio\\kestrio_install.log"));
  }

  std::vector<ReportEvent> EventsNamed(const std::string& code) const {
    std::vector<ReportEvent> out;
    for (const auto& e : reports_.Events())
      if (e.event_code == code) out.push_back(e);
    return out;
  }
  bool Has(const std::string& code, const std::string& key, const std::string& value) const {
    for (const auto& e : EventsNamed(code))
      if (e.Param(key) == value) return true;
    return false;
  }

  fs::path StoreExe() const {
    return sysroot::ToNative(PathsConfig::Instance().ComponentDir(ComponentType::kStore) + u"\\KestrioStore.exe");
  }

  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  ReportServer reports_;
};

// Client points of the main window's controls (664 wide; the app logo is shown for a channel app).
constexpr int kAuthorizeX = 40, kAuthorizeY = 438;
constexpr int kInstallX = 332, kInstallY = 333;
constexpr int kCloseX = 640, kCloseY = 24;
constexpr int kExpandX = 530, kExpandY = 439;
constexpr int kQuitConfirmX = 272, kQuitConfirmY = 174, kQuitCancelX = 392;
constexpr int kBarY = 420, kBarX0 = 32, kBarX1 = 631;

TEST_F(WindowRunTest, MainWindowAuthorizeInstallProgressAndClose) {
  StoreFixtureLock store_lock;
  ServeSlowInstall();
  PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  const fs::path start = DrawnShot(win, "main_start_card");
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(SizeOf(start).height, 480);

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
  Click(win, kAuthorizeX, kAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs));
  Click(win, kInstallX, kInstallY);
  ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs)) << Log();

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

TEST_F(WindowRunTest, MainWindowQuitCancelledLetsTheInstallFinish) {
  ServeSlowInstall();
  PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, ChildEnv());
  const std::string win = WaitWindow("kestrio_install");
  ASSERT_FALSE(win.empty()) << Log();
  ASSERT_FALSE(DrawnShot(win, "main_start_card").empty());
  Click(win, kAuthorizeX, kAuthorizeY);
  ASSERT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "authorize_option"); }, kRunMs));
  Click(win, kInstallX, kInstallY);
  ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs)) << Log();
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

void SendAppState(PeerProcess& peer, const std::string& app_id, const std::string& state, const std::string& progress) {
  json data = {{"app_id", app_id}, {"state", state}, {"progress", progress}, {"is_installing_engine", false}};
  peer.WriteLine(R"(send {"to":10008,"msg_id":50001,"data":)" + data.dump() + R"(,"global":false})");
}

TEST_F(PartnerRunTest, NameAndIconConfirmInstallAndEndOnItsAppsCompletion) {
  StoreFixtureLock store_lock;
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
  Click(win, kSdkCancelX, kSdkButtonY);
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Has("dt_clck", "element_id", "cancel_btn"); }, kRunMs));
  EXPECT_TRUE(api_.RequestsTo(ApiServer::kComponentList).empty());
  EXPECT_TRUE(FindWindowOf("kestrio_install_messagebox").empty());
}

}  // namespace
}  // namespace kestrio::test
