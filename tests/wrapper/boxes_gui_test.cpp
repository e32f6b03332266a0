// The message box, the feedback box and the window base on a real X server (a private Xvfb per
// test process), driven by real pointer input through xdotool: results of every button and of a
// close by the system, the links through a recording desktop opener, the diagnosis and the
// clipboard, the popup events, the support-group fetch, the close lock on the virtual clock, the
// quit question, Exit from another thread and the posted engine messages.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "boot/initialize.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "global_config.h"
#include "platform/archive/archive.h"
#include "platform/resources/resources.h"
#include "platform/sysroot/sysroot.h"
#include "platform/ui/ui.h"
#include "support/api_server.h"
#include "support/event_recorder.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"
#include "support/ui_loop_input.h"
#include "support/x_screen.h"
#include "support/xvfb.h"
#include "tool/feedback.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/install_ui.h"
#include "wrapper/tiny_message_box.h"

// Last: Xlib's macros would break the test framework's names.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace {

using namespace std::chrono_literals;
using kestrio::test::ApiServer;
using kestrio::test::ClickControl;
using kestrio::test::SendDeleteWindow;
using kestrio::test::EventRecorder;
using kestrio::test::FixturePath;
using kestrio::test::RecordedEvent;
using kestrio::test::RunProgram;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;
namespace fs = std::filesystem;

// A fatal failure in SetUp makes gtest skip every test, so without an X server the run ends with
// the server's own error text instead of a failure per test. The server is a member, so it lives
// as long as the environment does.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  kestrio::test::XvfbServer server_;
};
// Runs during static initialisation, before main can start the tests. gtest owns the environment
// and deletes it, so nothing here may free it; the variable only gives the registration a place to
// happen.
auto* const g_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The group number that SetUp puts in the settings. It is the default a test sees when no group
// has been fetched, and the same digits stand in the group parameter of kLink.
const char* kNumber = "100200300";
// Percent-encoded values must reach the opener exactly as they stand.
const char* kLink = "https://nubi.test/invite?group=100200300&sig=a%2Bb%3D&t=x%26y";

// Ends a box as the user would: a click on one of its buttons, or "system" for a close by the
// window manager. True once the box is gone.
bool EndBox(ui::WindowImplBase& box, const std::string& how) {
  // "system" names no control: the request goes to the native window, no button is involved, and
  // the tests expect result 0 for it. Any other text must be the name of a control in the box,
  // which is also the element_id its click is recorded under.
  if (how == "system") {
    SendDeleteWindow(box.GetNativeWindow());
    return ui::RunUntil([&] { return !box.IsWindow(); }, 30s);
  }
  // The window being gone is the condition to wait for, so a click that reaches the button without
  // ending the box gives false.
  return ClickControl(box, how, [&] { return !box.IsWindow(); });
}

// Reads the selection from a separate process, through the X server, just as another program would
// paste it. A failed read becomes a fixed marker, so two failed reads compare equal in tests that
// expect an unchanged clipboard.
std::string Clipboard() {
  const auto r = RunProgram("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, 30000);
  return r.exit_code == 0 ? r.output : std::string("<empty>");
}

// The desktop opener's recorded command lines, through a pipe the recording opener inherits.
class OpenerRecorder {
 public:
  explicit OpenerRecorder(TestSysroot& root) {
    int fds[2];
    // When no pipe can be made both descriptors stay -1 and no setting is touched; poll ignores a
    // negative descriptor, so Next would then run into its deadline and return "".
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // Only the read end is closed on exec. The write end has to stay inheritable, because the
    // opener started by the code under test writes to it by the number given in OPENER_RECORD_FD.
    read_ = fds[0];
    write_ = fds[1];
    env_.Set("OPENER_RECORD_FD", std::to_string(write_));
    // Cleared so that tests started through sudo or pkexec give the code under test the same
    // environment as tests started directly.
    env_.Unset("SUDO_UID");
    env_.Unset("PKEXEC_UID");
    root.SetSetting("url_opener", FixturePath("opener_recorder").string());
  }
  ~OpenerRecorder() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  // The URL of the next opened page; "" when none came within 30 s.
  std::string Next() {
    // This process keeps its own write end open, so the pipe does not report end of file while the
    // recorder lives; the deadline is what ends a wait for a page that is not coming.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The buffer is looked at before the pipe. One read may bring two lines, and the second is
    // then handed out by the next call without any polling.
    while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{read_, POLLIN, 0};
      // Waits in slices of 200 ms, so the deadline is checked again at least that often; a timeout
      // and an interrupted poll both just start the next round.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    const size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) return "";
    std::string line = buffer_.substr(0, nl);
    // Removes the line with its newline and keeps whatever follows for the next call, so pages
    // come out one by one in the order they were written.
    buffer_.erase(0, nl + 1);
    return line.substr(line.rfind(' ') + 1);  // "<uid> <home> <url>"
  }

 private:
  ScopedEnv env_;
  int read_ = -1, write_ = -1;
  std::string buffer_;
};

// The reply of the support-group query.
std::string GroupReply(const std::string& number, const std::string& link) {
  // The group list is JSON inside JSON: an array with one object is dumped to text here, and that
  // text becomes the string value "content" below. The number is sent as a JSON number, so
  // std::stoll requires digits and throws on anything else.
  const std::string content =
      nlohmann::json::array({{{"nubi_number", std::stoll(number)}, {"nubi_group_link", link}}}).dump();
  nlohmann::json j;
  j["queue"] = nlohmann::json::array({{{"items", nlohmann::json::array({{{"fieldS", {{"content", content}}}}})}}});
  return j.dump();
}

// "event element" of the events of one card, in their order.
std::vector<std::string> Trail(const EventRecorder& rec, const std::string& card) {
  // Filtering by card keeps the events of the window beneath apart from those of the box, which
  // land in the same recorder. An event without an element_id still counts and leaves a trailing
  // space after its name.
  std::vector<std::string> out;
  for (const auto& e : rec.Events())
    if (e.Get("card_id") == card) out.push_back(e.name + " " + e.Get("element_id"));
  return out;
}

// Gives each test its own settings root, API server and diagnosis clock, and puts the process-wide
// state back afterwards. Members are destroyed in reverse order, so the server goes before the
// root it was configured into.
class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings of the machine would otherwise divert the requests that are meant for api_.
    env_.ClearProxies();
    api_.Configure(root_);
    root_.SetSetting("nubi_group_number", kNumber);
    root_.SetSetting("nubi_group_link", kLink);
    root_.SetSetting("journal_program", FixturePath("argv_echo").string());
    // These hosts turn up in the URLs the tests expect from the opener. Names under .test are
    // reserved and do not resolve publicly.
    root_.SetSetting("rules_host", "rules.test");
    root_.SetSetting("privacy_host", "privacy.test");
    root_.SetSetting("feedback_host", "fb.test");
    // By default the support-group query fails, so the number and link set above stay in force. A
    // test that wants a fetched group sets its own reply before it creates the window.
    api_.SetReply(ApiServer::kSupportGroup, {500, ""});
    PathsConfig::Instance().Init(u"Kestrio");
    Logger::Instance().Init("kestrio_install");
    const auto zip = resources::Find(resources::SelfModule(), 102, "ZIPRES");
    // A fatal failure in SetUp skips the test body but not TearDown, so TearDown also has to cope
    // with a half-finished SetUp.
    ASSERT_TRUE(zip.has_value());
    ASSERT_TRUE(ui::SetResourceZip(*zip));
    // A fresh 60-second window for the diagnosis in every test.
    feedback::SetDiagnosisClockForTesting([this] { return now_; });
  }
  void TearDown() override {
    // The hooks come off first: their bodies capture locals of the test by reference, and those
    // are already gone at this point.
    TinyMessageBox::SetShownHookForTesting({});
    FeedbackTipBox::SetShownHookForTesting({});
    ui::UseVirtualClock(false);
    // Waits for running diagnoses before the clock, the logger, the API server and the settings
    // root are taken away, so that none of them disappears in the middle of a run.
    EXPECT_TRUE(feedback::WaitForDiagnosisRuns(3min));
    feedback::SetDiagnosisClockForTesting({});
    Logger::Instance().Uninit();
    // g_config is shared by the whole process. Tests in this file change these four fields, and a
    // value left behind would show up in the events or texts of the next test.
    g_config->error_code = 0;
    g_config->display_name = "";
    g_config->install_priority = 0;
    g_config->authorize_option_checked = false;
  }

  // An engine file, so that a diagnosis run has something to pack and upload.
  void WriteEngine() {
    // Needs PathsConfig to be initialised, which SetUp has done. Tests that expect an upload call
    // this before the first click that starts a diagnosis.
    const auto d = archive::EngineDescriptor();
    kestrio::test::WriteFile(sysroot::ToNative(PathsConfig::Instance().ComponentDir(ComponentType::kStore)) / "7za.dll",
                             std::string(reinterpret_cast<const char*>(d.data()), d.size()));
  }

  // The time the diagnosis code sees. It moves only when a test adds to it, so two clicks in one
  // test fall into the same instant however slow the machine is, and adding 61 s leaves the
  // 60-second window for certain.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  TestSysroot root_;
  ScopedEnv env_;
  ApiServer api_;
};

// A plain owner window for the boxes.
class OwnerWindow : public ui::WindowImplBase {
 public:
  // Returns the current value of cls, so a test that needs another class name has to assign it
  // before Create.
  std::string GetWindowClassName() const override { return cls; }
  std::string GetSkinFile() override { return "kestri_install_ui.xml"; }
  std::string cls = "kestrio_test_owner";
};

// Pointer input needs a window that is really on the screen, so this runs the loop until the X
// server has mapped it. The assertion leaves only this helper: the calling test goes on after a
// failure.
void ShowAndWait(ui::WindowImplBase& w) {
  w.CenterWindow();
  w.ShowWindow(true, true);
  ASSERT_TRUE(ui::RunUntil([&] { return w.IsMapped(); }, 20s));
}

// Runs body with each later box once it is on the screen.
template <class Box>
void OnBox(std::function<void(Box&)> body) {
  // Show blocks until its box has ended, so the checks must run from inside it, through this hook.
  // The body has to end the box itself, or Show does not return. The hook stays in place for later
  // boxes, so what the body captures by reference must outlive them.
  Box::SetShownHookForTesting([body](Box& box) {
    ASSERT_TRUE(ui::RunUntil([&] { return box.IsMapped(); }, 20s));
    body(box);
  });
}

// The name must exist in the window's skin, as the control is used without a check.
std::string Text(ui::WindowImplBase& w, const char* name) { return w.FindControl<ui::Control>(name)->GetText(); }

}  // namespace

// ---- Message box ----------------------------------------------------------------------------

TEST_F(BoxTest, MessageBoxGivesEachResultWithAndWithoutOwnerAndReportsItsEvents) {
  // Differs from the usual 0, so the "7" expected in each event below can only have come from
  // g_config.
  g_config->error_code = 7;
  OwnerWindow owner;
  ASSERT_TRUE(owner.Create(0, "ZanthemPindora")) << owner.LastError();
  ShowAndWait(owner);
  // Each way of ending the box has its own result: 1 for confirm, 2 for cancel, 8 for the close
  // button and 0 for a close by the system. The second row repeats the first without an owner,
  // since the owner must not change the result.
  const struct {
    bool with_owner;
    const char* how;
    unsigned result;
  } cases[] = {
      {true, "confirm_btn", 1}, {true, "cancel_btn", 2}, {true, "close_btn", 8}, {true, "system", 0},
      {false, "confirm_btn", 1}, {false, "cancel_btn", 2}, {false, "close_btn", 8}, {false, "system", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.with_owner ? "owner, " : "no owner, ") + c.how);
    EventRecorder rec;
    // Proves that the hook ran. Without it, a box that never called the hook would skip every
    // check in the body unnoticed.
    bool shown = false;
    OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
      shown = true;
      EXPECT_EQ(Text(box, "title_label"), "退出安装");
      EXPECT_EQ(Text(box, "content_label"), "确定要退出安装ZanthemPindora程序吗？");
      EXPECT_EQ(Text(box, "feedback_label"), std::string("加群反馈：") + kNumber);
      EXPECT_EQ(Text(box, "confirm_btn"), "退出");
      EXPECT_EQ(Text(box, "cancel_btn"), "取消");
      // With both buttons visible the confirm button starts at 216; the second-instance test
      // expects 326 when it stands alone.
      EXPECT_EQ(box.FindControl<ui::Control>("confirm_btn")->GetPos().left, 216);
      if (c.with_owner && std::string(c.how) == "confirm_btn") {
        EXPECT_TRUE(ui::SaveWindowPng(box, (kestrio::test::ShotDir() / "messagebox_quit.png").string()));
      }
      EXPECT_TRUE(EndBox(box, c.how));
    });
    const unsigned result =
        TinyMessageBox::Show(c.with_owner ? owner.GetHWND() : 0, "quit_install_card", "installing_card", u"退出安装",
                             u"确定要退出安装ZanthemPindora程序吗？", feedback::DefaultNubiGroupCfg(), u"退出", u"取消");
    EXPECT_TRUE(shown);
    EXPECT_EQ(result, c.result);
    // The trail is three exposures, at most one click and three exposure ends, in this fixed
    // order. A close by the system has no click, so it leaves 6 entries instead of 7.
    std::vector<std::string> expected{"dt_imp close_btn", "dt_imp confirm_btn", "dt_imp cancel_btn"};
    if (c.result != 0) expected.push_back(std::string("dt_clck ") + c.how);
    for (const char* e : {"close_btn", "confirm_btn", "cancel_btn"}) expected.push_back(std::string("dt_imp_end ") + e);
    EXPECT_EQ(Trail(rec, "quit_install_card"), expected);
    for (const RecordedEvent& e : rec.Events()) {
      EXPECT_EQ(e.Get("source_card_id"), "installing_card") << e.name;
      EXPECT_EQ(e.Get("error_code"), "7") << e.name;
      // Only the quit confirmation carries the run's duration.
      EXPECT_EQ(e.Has("duration_time"), e.name == "dt_clck" && e.Get("element_id") == "confirm_btn") << e.name;
    }
  }
  // Four boxes were owned by this window, and ending them must not have taken it down too.
  EXPECT_TRUE(owner.IsWindow());
}

TEST_F(BoxTest, MessageBoxWithoutConfirmCaptionOrGroupNumberEscapeAndADoubleClick) {
  EventRecorder rec;
  OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
    EXPECT_FALSE(box.FindControl<ui::Control>("confirm_btn")->IsVisible());
    // The same padding reads 130 when the confirm button is the only one, so 20 shows that hiding
    // the confirm button takes no part in that shift.
    EXPECT_EQ(box.FindControl<ui::Control>("confirm_btn")->GetPadding().left, 20);  // no layout change
    EXPECT_TRUE(box.FindControl<ui::Control>("cancel_btn")->IsVisible());
    EXPECT_EQ(Text(box, "feedback_label"), "加群反馈：");
    // Escape does not end the box.
    const pid_t key = kestrio::test::StartXdotool({"key", "--window", std::to_string(box.GetNativeWindow()), "Escape"});
    ASSERT_GT(key, 0);
    int key_status = 0;
    // Collects xdotool without blocking, because the loop has to keep running for the box to
    // receive the key while the tool is still at work.
    ui::RunUntil([&] { return ::waitpid(key, &key_status, WNOHANG) == key; }, 30s);
    // The round trip to the X server brings the key event into the client's queue, and RunPending
    // then handles it. Only after both does a box that is still there prove that Escape was
    // ignored.
    gdk_display_sync(gdk_display_get_default());
    ui::RunPending();
    EXPECT_TRUE(box.IsWindow());
    // Two clicks in a row on the cancel button: the first one's result stands.
    const ui::Rect r = box.FindControl<ui::Control>("cancel_btn")->GetPos();
    // One xdotool process sends both clicks 1 ms apart at the middle of the button, so that the
    // second can arrive while the first is still being handled. Two separate ClickControl calls
    // would leave far too much time between them.
    const pid_t pid = kestrio::test::StartXdotool({"mousemove", "--window", std::to_string(box.GetNativeWindow()),
                             std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2), "click",
                             "--repeat", "2", "--delay", "1", "1"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ui::RunUntil([&] { return !box.IsWindow(); }, 30s));
    int status = 0;
    ::waitpid(pid, &status, 0);
  });
  // The empty confirm caption is what hides that button, and the empty number leaves the feedback
  // caption ending at its colon, even though a link is given.
  EXPECT_EQ(TinyMessageBox::Show(0, "ssd_card", "custom_install_card", u"提示", u"x", {"", kLink}, u"", u"取消"), 2u);
  const auto clicks = rec.Named("dt_clck");
  // Both clicks hit the button, but the box may report just the one that ended it.
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].Get("element_id"), "cancel_btn");
}

TEST_F(BoxTest, SecondInstanceNoticeHasOneButtonAndBringsTheRunningWindowBack) {
  // The running installer's window, hidden as by a minimised or not yet shown main window.
  OwnerWindow running;
  // Takes the place of the default class name before Create, so this window plays the part of the
  // installer that is already running.
  running.cls = "kestrio_install";
  ASSERT_TRUE(running.Create(0, "ZanthemPindora")) << running.LastError();
  ui::RunPending();
  // The window must start unmapped, otherwise finding it mapped at the end would prove nothing
  // about the notice.
  ASSERT_FALSE(running.IsMapped());
  EventRecorder rec;
  OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
    EXPECT_EQ(Text(box, "title_label"), "下载提示");
    EXPECT_EQ(Text(box, "content_label"), "检测到有另一安装进程运行中。");
    EXPECT_EQ(Text(box, "confirm_btn"), "确认");
    EXPECT_FALSE(box.FindControl<ui::Control>("cancel_btn")->IsVisible());
    // The lone button moves to the right of the row.
    EXPECT_EQ(box.FindControl<ui::Control>("confirm_btn")->GetPadding().left, 130);
    // Checks the effect of the padding on the real position: 130 instead of 20 moves the left edge
    // by 110, from 216 to 326. The size is 112 by 40.
    const ui::Rect confirm = box.FindControl<ui::Control>("confirm_btn")->GetPos();
    EXPECT_EQ((std::vector<int>{confirm.left, confirm.top, confirm.right, confirm.bottom}),
              (std::vector<int>{326, 154, 438, 194}));
    EXPECT_TRUE(ui::SaveWindowPng(box, (kestrio::test::ShotDir() / "messagebox_second_instance.png").string()));
    EXPECT_TRUE(EndBox(box, "confirm_btn"));
  });
  // Returns only after the hook above has confirmed the box; the running window is then expected
  // to appear.
  ShowAnotherInstallerRunning();
  EXPECT_TRUE(ui::RunUntil([&] { return running.IsMapped(); }, 30s));
  // The hidden cancel button is still named in the exposure.
  EXPECT_EQ(Trail(rec, "quit_install_card"),
            (std::vector<std::string>{"dt_imp close_btn", "dt_imp confirm_btn", "dt_imp cancel_btn",
                                      "dt_clck confirm_btn", "dt_imp_end close_btn", "dt_imp_end confirm_btn",
                                      "dt_imp_end cancel_btn"}));
  // No card of this process led to the notice, and the events say so with a fixed name instead of
  // leaving the field empty.
  for (const RecordedEvent& e : rec.Events()) EXPECT_EQ(e.Get("source_card_id"), "none_card");
}

TEST_F(BoxTest, MessageBoxFeedbackLinkOpensTheGroupEachTimeWithOneDiagnosisAndTheClipboard) {
  // Has to exist before the first click on a link, because that click starts the collection.
  WriteEngine();
  OpenerRecorder opener(root_);
  EventRecorder rec;
  // Neither value matches the settings, so a box that used the defaults would fail. The link also
  // holds escapes such as %26, which would turn into a parameter separator if anything decoded it
  // on the way.
  const feedback::NubiGroupCfg group{"424242", "https://nubi.test/join?group=424242&k=a%2Fb%2Bc&t=1%262"};
  OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
    EXPECT_EQ(Text(box, "feedback_label"), "加群反馈：424242");
    // Each click waits until its own event is recorded, so the second is not sent before the first
    // has been handled.
    auto clicks = [&] { return rec.Named("dt_clck").size(); };
    EXPECT_TRUE(ClickControl(box, "feedback_icon", [&] { return clicks() == 1; }));
    EXPECT_TRUE(ClickControl(box, "feedback_label", [&] { return clicks() == 2; }));
    EXPECT_TRUE(box.IsWindow());  // the links do not end the box
    EXPECT_TRUE(EndBox(box, "close_btn"));
  });
  EXPECT_EQ(TinyMessageBox::Show(0, "quit_install_card", "install_start_card", u"退出安装", u"x", group, u"退出",
                                 u"取消"),
            8u);
  EXPECT_EQ(opener.Next(), group.link);
  EXPECT_EQ(opener.Next(), group.link);
  // Two clicks within 60 s: one collection and upload.
  ASSERT_TRUE(feedback::WaitForDiagnosisRuns(3min));
  // now_ did not move between the two clicks, so the second falls inside the 60 seconds of the
  // first and shares its run, although both opened the page.
  const auto uploads = api_.RequestsTo(ApiServer::kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  // rfind with position 0 can match only at the start, which makes it a test for the prefix.
  EXPECT_EQ(uploads[0].query.rfind("remote_path=kestrio/diagnosis/", 0), 0u) << uploads[0].query;
  static const std::regex clip(
      R"(Diagnosis Path: kestrio/diagnosis/\d{4}/\d{2}/\d{2}/[^/]+/\d+\.7z\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0)");
  const std::string copied = Clipboard();
  // regex_match must cover the whole text, so anything before the path or after the codes fails
  // the test.
  EXPECT_TRUE(std::regex_match(copied, clip)) << copied;
  const auto trail = Trail(rec, "quit_install_card");
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "dt_clck feedback_icon"), 1);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "dt_clck feedback_label"), 1);
}

// ---- Feedback box ---------------------------------------------------------------------------

TEST_F(BoxTest, FeedbackBoxActionsOpenTheirPagesWithOrWithoutDiagnosis) {
  WriteEngine();
  OpenerRecorder opener(root_);
  const feedback::NubiGroupCfg group{"555666", "http://nubi.test/j?g=555666&s=%2B1"};
  // The order of the cases matters: the upload count below adds up over all of them, and the case
  // that must leave the clipboard alone comes before the first one that writes it.
  const struct {
    const char* name;
    bool clear_option;  // untick the diagnosis box first
    const char* how;
    unsigned result;
    const char* opened_prefix;  // "" for nothing opened
    bool diagnosis;
    const char* setup;  // "" for no setup parameter
  } cases[] = {
      // First, so that the clipboard has never been written by this process before.
      {"forum without diagnosis", true, "forum_btn", 2, "https://fb.test/product/", false, "disable"},
      {"join with diagnosis", false, "joinnubi_btn", 1, "http://nubi.test/j?g=555666&s=%2B1", true, "enable"},
      {"forum with diagnosis", false, "forum_btn", 2, "https://fb.test/product/", true, "enable"},
      {"join without diagnosis", true, "joinnubi_btn", 1, "http://nubi.test/j?g=555666&s=%2B1", false, "disable"},
      {"close", false, "close_btn", 8, "", false, ""},
      {"system close", false, "system", 0, "", false, ""},
  };
  size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 61s;  // each case outside the previous run's 60 s
    // Read before the box opens, so the comparison after the run covers everything this case did.
    const std::string clipboard_before = Clipboard();
    EventRecorder rec;
    OnBox<FeedbackTipBox>([&](FeedbackTipBox& box) {
      EXPECT_EQ(Text(box, "title_label"), "问题反馈或建议");
      EXPECT_EQ(Text(box, "content_label"), "若您在使用过程中遇到问题，请加入官方Nubi群：555666，工作人员将会为您解决问题。");
      auto* option = box.FindControl<ui::Option>("diagnosis_option");
      EXPECT_TRUE(option->IsSelected());  // every box starts with it ticked
      if (c.clear_option) {
        // The caption beside the box is no toggle.
        ClickControl(box, "diagnosis_label");
        // The click on the caption is sent without a condition to wait for, as nothing is supposed
        // to change; the option must still be ticked afterwards.
        EXPECT_TRUE(option->IsSelected());
        EXPECT_TRUE(ClickControl(box, "diagnosis_option", [&] { return !option->IsSelected(); }));
      }
      EXPECT_TRUE(EndBox(box, c.how));
    });
    EXPECT_EQ(FeedbackTipBox::Show(0, "installing_card", group), c.result);
    if (*c.opened_prefix) {
      const std::string url = opener.Next();
      EXPECT_EQ(url.rfind(c.opened_prefix, 0), 0u) << url;
      if (std::string(c.how) == "forum_btn") {
        // The custom information: the diagnosis path with a run, the error codes without.
        const std::string custom = c.diagnosis ? "&customInfo=kestrio-install%7Ckestrio%2Fdiagnosis%2F"
                                               : "&customInfo=kestrio-install%7Ccode-0-d0-0-d1-0-d2-0-d3-0%7C";
        // The value is percent-encoded: %7C is "|" and %2F is "/". With a diagnosis it therefore
        // begins "kestrio-install|kestrio/diagnosis/", without one the second part is the error
        // codes.
        EXPECT_NE(url.find(custom), std::string::npos) << url;
      } else {
        EXPECT_EQ(url, group.link);
      }
    }
    ASSERT_TRUE(feedback::WaitForDiagnosisRuns(3min));
    // The server keeps every request of the test, so the expected count is a running total: the
    // bool adds 0 or 1, giving 0, 1, 2, 2, 2, 2 over the six cases.
    uploads += c.diagnosis;
    EXPECT_EQ(api_.RequestsTo(ApiServer::kUpload).size(), uploads);
    const std::string clipboard_after = Clipboard();
    if (c.diagnosis) {
      EXPECT_EQ(clipboard_after.rfind("Diagnosis Path: kestrio/diagnosis/", 0), 0u) << clipboard_after;
      // Each run must write a path of its own; finding the previous run's text again would pass
      // the prefix check but not this one.
      EXPECT_NE(clipboard_after, clipboard_before);
    } else {
      EXPECT_EQ(clipboard_after, clipboard_before);
    }
    std::vector<std::string> expected{"dt_imp close_btn", "dt_imp joinnubi_btn", "dt_imp forum_btn"};
    if (c.result != 0) expected.push_back(std::string("dt_clck ") + c.how);
    for (const char* e : {"close_btn", "joinnubi_btn", "forum_btn"}) expected.push_back(std::string("dt_imp_end ") + e);
    EXPECT_EQ(Trail(rec, "install_feedback_tip_card"), expected);
    for (const RecordedEvent& e : rec.Named("dt_clck")) {
      EXPECT_EQ(e.Get("source_card_id"), "installing_card");
      EXPECT_EQ(e.Get("setup"), c.setup);
      // Get returns "" for a missing field as well as for an empty one. Has tells them apart, so
      // the close button must leave the parameter out altogether.
      EXPECT_EQ(e.Has("setup"), *c.setup != 0);
    }
  }
}

TEST_F(BoxTest, FeedbackBoxOpensTheJoinLinkOnlyWhenItIsAWebPage) {
  OpenerRecorder opener(root_);
  // Three texts that are no web page, one of them shaped like a command-line option, and then a
  // real page. The good link has to come last, because the recorder returns the first page it
  // received.
  for (const char* link : {"file:///etc/passwd", "--help", "javascript:alert(1)", "https://nubi.test/ok?g=1"}) {
    SCOPED_TRACE(link);
    now_ += 61s;
    OnBox<FeedbackTipBox>([&](FeedbackTipBox& box) {
      // No diagnosis run needed here.
      auto* option = box.FindControl<ui::Option>("diagnosis_option");
      EXPECT_TRUE(ClickControl(box, "diagnosis_option", [&] { return !option->IsSelected(); }));
      EXPECT_TRUE(EndBox(box, "joinnubi_btn"));
    });
    // The result is 1 for a refused link too: it tells which button ended the box, not whether a
    // page was opened.
    EXPECT_EQ(FeedbackTipBox::Show(0, "installing_card", {"1", link}), 1u);
  }
  // The first page the opener ever saw is the web page: none of the others was opened.
  EXPECT_EQ(opener.Next(), "https://nubi.test/ok?g=1");
}

// ---- Window base ----------------------------------------------------------------------------

namespace {

class FakeEngine : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  int32_t Run() override { return 0; }
  // Counts the calls so that tests can require exactly one stop per exit. The counter is atomic
  // because Exit may be called from a thread other than the window's.
  void Stop() override { stops++; }
  void Pause() override {}
  void Resume() override {}
  std::atomic<int> stops{0};
};

// A window with the real InstallUI behaviour for closing, authorising and the document links,
// while the other callbacks are empty or only record what arrived.
class TestUI : public InstallUI {
 public:
  std::string GetWindowClassName() const override { return "kestrio_test_install"; }
  std::string GetSkinFile() override { return "kestri_install_ui.xml"; }
  void InitWindow() override {
    // Has to run before any click is handled: OnClickNotify compares the sender with the control
    // pointers that this call sets.
    BindCommonControls();
    // Window creation runs on the thread that later handles the messages, so its id is the
    // reference for the check in HandleInstallMessage.
    thread = std::this_thread::get_id();
  }
  void Exec() override {}
  void OnState(const InstallStatus&) override {}
  void OnAppState(const InstallerAppInstallState&) override {}
  void OnFeedbackInfoReady() override { feedback_ready++; }
  void UpdateInstallButton(bool enabled) override { install_button.push_back(enabled); }
  void HandleInstallMessage(ui::Message& m, bool& handled) override {
    handled = m.msg == WM_INSTALL_STATE || m.msg == WM_APP_STATE || m.msg == WM_FEEDBACK_INFO;
    // Once false it stays false, so a single message handled on a wrong thread is still visible at
    // the end of the test.
    on_window_thread &= std::this_thread::get_id() == thread;
    // The payload is asked for by type and the pointer tested before use. The content is copied
    // out, so the test can read it after the message is gone.
    if (auto* s = m.payload.Get<InstallStatus>(); s && m.msg == WM_INSTALL_STATE) states.push_back(*s);
    if (auto* a = m.payload.Get<InstallerAppInstallState>(); a && m.msg == WM_APP_STATE) app_states.push_back(a->app_id);
  }
  void OnClickNotify(ui::Notification& n) override {
    if (n.type != "click") return;
    if (n.sender == close_btn_) Close();
    if (n.sender == authorize_option_) OnClickOptionAuthorize();
    if (n.sender == agreement_label_) OnClickLabelAgreement();
    if (n.sender == policy_label_) OnClickLabelPolicy();
  }
  intptr_t OnClose(uintptr_t w, intptr_t l, bool& handled) override {
    // Counts before the base class decides, so refused closes are included. The lock test relies
    // on this to know that a close request arrived although the window stayed.
    closes++;
    return InstallUI::OnClose(w, l, handled);
  }

  using InstallUI::LockCloseButton;
  ui::Button* close_button() const { return close_btn_; }

  std::thread::id thread;
  std::atomic<int> feedback_ready{0};
  std::vector<bool> install_button;
  // This and the other vectors have no lock: they are filled by handlers on the window thread and
  // read by the tests on that same thread.
  std::vector<InstallStatus> states;
  std::vector<std::string> app_states;
  bool on_window_thread = true;
  int closes = 0;
};

struct Front {
  std::shared_ptr<TestUI> ui = std::make_shared<TestUI>();
  // The engine is constructed with the window, so ui must stay declared above it; members are
  // initialised in the order of their declaration.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(ui);
  explicit Front(size_t components) {
    // The components are in place before the window is given the engine, so the window never sees
    // an engine with an empty list unless the test asks for 0.
    engine->components.resize(components);
    ui->SetEngine(engine);
  }
};

}  // namespace

TEST_F(BoxTest, FetchedSupportGroupReachesTheFeedbackBoxAndAFailedFetchKeepsTheDefaults) {
  OpenerRecorder opener(root_);
  const struct {
    const char* name;
    ApiServer::Reply reply;
    const char* number;
    const char* link;
  } cases[] = {
      {"fetched", {200, GroupReply("987654321", "https://nubi.test/fetched?g=987654321")}, "987654321",
       "https://nubi.test/fetched?g=987654321"},
      {"failed", {500, ""}, kNumber, kLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 61s;
    // Set before Create, because creating the window is what sends the query.
    api_.SetReply(ApiServer::kSupportGroup, c.reply);
    Front f(1);
    ASSERT_TRUE(f.ui->Create(0, "ZanthemPindora")) << f.ui->LastError();
    ShowAndWait(*f.ui);
    // The notification is expected after a failed fetch as well, so this wait ends in both cases
    // and the number tells which one it was.
    ASSERT_TRUE(ui::RunUntil([&] { return f.ui->feedback_ready == 1; }, 60s));
    EXPECT_EQ(f.ui->GetNubiGroupCfg().number, c.number);
    OnBox<FeedbackTipBox>([&](FeedbackTipBox& box) {
      EXPECT_EQ(Text(box, "content_label"),
                std::string("若您在使用过程中遇到问题，请加入官方Nubi群：") + c.number + "，工作人员将会为您解决问题。");
      EXPECT_TRUE(ui::SaveWindowPng(box, (kestrio::test::ShotDir() / (std::string("feedback_box_") + c.name + ".png")).string()));
      auto* option = box.FindControl<ui::Option>("diagnosis_option");
      // Unticked so that the join button opens the page without starting a diagnosis run.
      EXPECT_TRUE(ClickControl(box, "diagnosis_option", [&] { return !option->IsSelected(); }));
      EXPECT_TRUE(EndBox(box, "joinnubi_btn"));
    });
    EXPECT_EQ(FeedbackTipBox::Show(f.ui->GetHWND(), "installing_card", f.ui->GetNubiGroupCfg()), 1u);
    EXPECT_EQ(opener.Next(), c.link);
    // Still 1 after the box has been used: opening it must not cause a second notification.
    EXPECT_EQ(f.ui->feedback_ready, 1);
  }
}

TEST_F(BoxTest, CloseLockQuitQuestionAndExit) {
  Front f(3);
  ASSERT_TRUE(f.ui->Create(0, "ZanthemPindora")) << f.ui->LastError();
  f.ui->SetCardRef({"installing_card", false});
  ShowAndWait(*f.ui);
  // Switched on once the window is mapped and before the lock, so that the lock's timer runs on
  // the clock the test moves. TearDown switches it back.
  ui::UseVirtualClock(true);
  EventRecorder rec;
  int boxes = 0;

  // Locked: hidden, and a close by the system changes nothing and asks nothing.
  f.ui->LockCloseButton(true);
  EXPECT_FALSE(f.ui->close_button()->IsVisible());
  EXPECT_FALSE(f.ui->close_button()->IsEnabled());
  ui::AdvanceClock(30000ms);
  f.ui->LockCloseButton(true);  // a second lock starts no second timer
  // 30,000 + 29,999 = 59,999 ms after the first lock, 1 ms short of its end. Had the second lock
  // restarted the timer, the single millisecond further down would not be enough to release the
  // button.
  ui::AdvanceClock(29999ms);
  EXPECT_TRUE(f.ui->close_locked());
  OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
    boxes++;
    // No box is expected here. Should one appear, cancelling it lets the test go on to fail at the
    // count instead of waiting in a modal box.
    EndBox(box, "cancel_btn");
  });
  SendDeleteWindow(f.ui->GetNativeWindow());
  // Waits for the request to be handled, since a window that is still open would otherwise also
  // fit a request that had not arrived yet.
  ASSERT_TRUE(ui::RunUntil([&] { return f.ui->closes == 1; }, 30s));
  EXPECT_TRUE(f.ui->IsWindow());
  EXPECT_EQ(boxes, 0);
  EXPECT_TRUE(rec.Events().empty());
  // 60,000 ms after the first lock: the button is back although no install end was reported.
  ui::AdvanceClock(1ms);
  EXPECT_FALSE(f.ui->close_locked());
  EXPECT_TRUE(f.ui->close_button()->IsVisible());
  EXPECT_TRUE(f.ui->close_button()->IsEnabled());
  // The timer is started once per window: a later lock holds until it is lifted.
  f.ui->LockCloseButton(true);
  // Ten times the period of the timer, which shows that the second lock has no time limit at all.
  ui::AdvanceClock(600000ms);
  EXPECT_TRUE(f.ui->close_locked());
  f.ui->LockCloseButton(false);
  EXPECT_TRUE(f.ui->close_button()->IsVisible());

  // The quit question: cancel and a close by the system keep the window, quit ends it.
  for (const char* answer : {"cancel_btn", "system", "confirm_btn"}) {
    SCOPED_TRACE(answer);
    // Each answer starts with an empty record, so the trails below hold the events of this round
    // only.
    rec.Clear();
    const int before = boxes;
    OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
      boxes++;
      EXPECT_EQ(Text(box, "title_label"), "退出安装");
      EXPECT_EQ(Text(box, "content_label"), "确定要退出安装ZanthemPindora程序吗？");
      EXPECT_TRUE(EndBox(box, answer));
    });
    // The condition becomes true inside the hook, when the box appears. What the answer does to
    // the window follows after that, which is why the quit case waits once more below.
    EXPECT_TRUE(ClickControl(*f.ui, "close_btn", [&] { return boxes == before + 1; }));
    std::vector<std::string> expected{"dt_clck close_btn"};
    if (std::string(answer) != "confirm_btn") {
      EXPECT_TRUE(f.ui->IsWindow());
      EXPECT_FALSE(f.ui->exit_flag());
      EXPECT_EQ(f.engine->stops, 0);
      EXPECT_EQ(Trail(rec, "installing_card"), expected);  // nothing beyond the box's own events
    } else {
      EXPECT_TRUE(ui::RunUntil([&] { return !f.ui->IsWindow(); }, 30s));
      EXPECT_TRUE(f.ui->exit_flag());
      EXPECT_EQ(f.engine->stops, 1);
      const auto trail = Trail(rec, "installing_card");
      ASSERT_FALSE(trail.empty());
      EXPECT_EQ(trail.front(), "dt_clck close_btn");
      EXPECT_EQ(trail.back().rfind("dt_imp_end ", 0), 0u) << trail.back();
    }
    const auto box_trail = Trail(rec, "quit_install_card");
    // Three exposures and three exposure ends make 6; cancel and confirm add their click for 7.
    ASSERT_EQ(box_trail.size(), std::string(answer) == "system" ? 6u : 7u);
    for (const RecordedEvent& e : rec.Events()) {
      if (e.Get("card_id") == "quit_install_card") {
        EXPECT_EQ(e.Get("source_card_id"), "installing_card");
      }
    }
  }
}

TEST_F(BoxTest, ExitFromAnotherThreadClosesAtOnceWithoutTheQuestion) {
  Front f(2);
  ASSERT_TRUE(f.ui->Create(0, "ZanthemPindora")) << f.ui->LastError();
  f.ui->SetCardRef({"install_start_card", true});
  EventRecorder rec;
  int boxes = 0;
  OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
    boxes++;
    EndBox(box, "cancel_btn");
  });
  // As an IPC stop does: on its own thread, while the window runs modally.
  std::thread ipc([&] { f.ui->Exit(); });
  // Nothing orders the two threads: Exit may come before or during the modal wait, and the
  // expected outcome is the same either way.
  const unsigned code = f.ui->ShowModal();
  ipc.join();
  // The window closes with code 1, passes OnClose once and shows no box, because the exit flag set
  // by Exit skips the question.
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(f.ui->closes, 1);
  EXPECT_EQ(boxes, 0);
  EXPECT_EQ(f.engine->stops, 1);
  const auto trail = Trail(rec, "install_start_card");
  // The card must not report a click on the close button, as no user made one; only exposure ends
  // are allowed.
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "dt_clck close_btn"), 0);
  ASSERT_FALSE(trail.empty());
  for (const std::string& t : trail) EXPECT_EQ(t.rfind("dt_imp_end ", 0), 0u) << t;
  // The field may be missing, but where it is present it must be "1".
  for (const RecordedEvent& e : rec.Events()) EXPECT_EQ(e.Get("legacy"), e.Has("legacy") ? "1" : "") << e.name;
}

TEST_F(BoxTest, EngineMessagesArriveOnTheWindowThreadAndAreFreedOnceTheWindowIsGone) {
  Front f(1);
  ASSERT_TRUE(f.ui->Create(0, "ZanthemPindora")) << f.ui->LastError();
  std::thread task([&] {
    f.ui->NotifyState({.state = kDownloading, .component_type = 1, .percent = 45.5, .component_count = {}});
    f.ui->NotifyAppState({.app_id = "com.example.app", .state = "app_install_complete", .progress = ""});
  });
  // Both messages are posted before the loop runs again, so they wait in the queue and are handled
  // only by the RunUntil below, on this thread.
  task.join();
  ASSERT_TRUE(ui::RunUntil([&] { return f.ui->states.size() == 1 && f.ui->app_states.size() == 1; }, 30s));
  EXPECT_EQ(f.ui->states[0].state, kDownloading);
  EXPECT_EQ(f.ui->states[0].percent, 45.5);
  EXPECT_EQ(f.ui->app_states[0], "com.example.app");
  EXPECT_TRUE(f.ui->on_window_thread);

  // Queued while the window lives, then the window goes before they are handled; then posted
  // after it is gone. None is handled, and every copy is freed (the leak check sees to that).
  std::thread([&] {
    f.ui->NotifyState({.state = kInstalling, .component_type = {}, .percent = {}, .component_count = 3});
    f.ui->NotifyAppState({.app_id = "queued", .state = "x", .progress = ""});
  }).join();
  f.ui->Exit();  // sets the exit flag: the close passes without a question
  // Handled within the call, ahead of the two messages still queued, so the window is gone before
  // their turn comes.
  f.ui->SendMessage(ui::kWmClose, 1);
  EXPECT_FALSE(f.ui->IsWindow());
  std::thread([&] {
    for (int i = 0; i < 20; ++i) {
      f.ui->NotifyState({.state = kInstalled, .component_type = {}, .percent = {}, .component_count = {}});
      // 100 characters do not fit into a string's internal buffer, so every lost copy would leave
      // a heap block for the leak check to find.
      f.ui->NotifyAppState({.app_id = std::string(100, 'a'), .state = "late", .progress = ""});
    }
  }).join();
  ui::RunPending();
  // Still the single entry from the first part: neither the queued nor the late messages were
  // handled.
  EXPECT_EQ(f.ui->states.size(), 1u);
  EXPECT_EQ(f.ui->app_states.size(), 1u);
}

TEST_F(BoxTest, AuthorizeOptionAndDocumentLinks) {
  OpenerRecorder opener(root_);
  Front f(1);
  ASSERT_TRUE(f.ui->Create(0, "ZanthemPindora")) << f.ui->LastError();
  ShowAndWait(*f.ui);
  EventRecorder rec;
  auto* option = f.ui->FindControl<ui::Option>("authorize_option");
  ASSERT_NE(option, nullptr);
  // The option starts unticked, so the first click ticks it and the second unticks it. The button
  // callback, g_config and the control must agree after each.
  for (bool expected : {true, false}) {
    SCOPED_TRACE(expected);
    const size_t before = f.ui->install_button.size();
    ASSERT_TRUE(ClickControl(*f.ui, "authorize_option", [&] { return f.ui->install_button.size() == before + 1; }));
    EXPECT_EQ(f.ui->install_button.back(), expected);
    EXPECT_EQ(g_config->authorize_option_checked, expected);
    EXPECT_EQ(option->IsSelected(), expected);
  }
  // The two clicks on the option are already recorded, so this one makes 3 and the next link 4.
  ASSERT_TRUE(ClickControl(*f.ui, "agreement_label", [&] { return rec.Named("dt_clck").size() == 3; }));
  EXPECT_EQ(opener.Next(), "https://rules.test/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740");
  ASSERT_TRUE(ClickControl(*f.ui, "policy_label", [&] { return rec.Named("dt_clck").size() == 4; }));
  EXPECT_EQ(opener.Next(), "https://privacy.test/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c");
  const auto clicks = rec.Named("dt_clck");
  ASSERT_EQ(clicks.size(), 4u);
  // Both document links report the same element, terms_label, although they are different
  // controls; only the option carries a setup value.
  const std::pair<const char*, const char*> expected[] = {
      {"authorize_option", "enable"}, {"authorize_option", "disable"}, {"terms_label", ""}, {"terms_label", ""}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(clicks[i].Get("card_id"), "install_start_card");
    EXPECT_EQ(clicks[i].Get("element_id"), expected[i].first);
    EXPECT_EQ(clicks[i].Get("setup"), expected[i].second);
  }
}

TEST_F(BoxTest, AppNameAndQuitTextFollowTheDisplayName) {
  // The display name replaces the application name at either priority, but the quit question uses
  // it only with priority 1; the second and third case differ in nothing else.
  const struct {
    const char* display_name;
    int priority;
    std::u16string app_name;
    const char* quit_text;
  } cases[] = {
      {"", 0, u"ZanthemPindora", "确定要退出安装ZanthemPindora程序吗？"},
      {"示例应用", 0, u"示例应用", "确定要退出安装ZanthemPindora程序吗？"},
      {"示例应用", 1, u"示例应用", "确定要退出安装示例应用程序吗？"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_name);
    // Set before Front is built, because app_name is already checked before the window is created.
    g_config->display_name = c.display_name;
    g_config->install_priority = c.priority;
    Front f(1);
    EXPECT_EQ(f.ui->app_name(), c.app_name);
    ASSERT_TRUE(f.ui->Create(0, "ZanthemPindora")) << f.ui->LastError();
    ShowAndWait(*f.ui);
    std::string text;
    OnBox<TinyMessageBox>([&](TinyMessageBox& box) {
      text = Text(box, "content_label");
      EndBox(box, "cancel_btn");
    });
    // Done as soon as the hook has stored the text, which also proves that the question was shown.
    EXPECT_TRUE(ClickControl(*f.ui, "close_btn", [&] { return !text.empty(); }));
    EXPECT_EQ(text, c.quit_text);
  }
}

TEST_F(BoxTest, AWindowGoneBeforeTheSupportGroupAnswerIsNeverTouched) {
  // The first query is held until the window object is gone; later ones answer at once.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> answered{0};
  api_.SetHandler(ApiServer::kSupportGroup, [&](const kestrio::test::RecordedRequest&) {
    // fetch_add returns the old value, so only the first request sees 0 and waits. The wait is
    // limited to 60 s, so a test that fails early does not leave the server's handler blocked.
    if (answered.fetch_add(1) == 0) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, 60s, [&] { return release; });
    }
    return ApiServer::Reply{200, GroupReply("31337", "https://nubi.test/late")};
  });
  {
    Front f(1);
    ASSERT_TRUE(f.ui->Create(0, "ZanthemPindora")) << f.ui->LastError();
    // Makes sure that the query is under way before the window goes; otherwise there would be no
    // late answer to test.
    ASSERT_TRUE(api_.WaitForRequests(1, 60s));
    EXPECT_EQ(f.ui->GetNubiGroupCfg().number, kNumber);  // the defaults until the answer
  }
  {
    // Set under the mutex that the handler waits with, so the change cannot slip in between its
    // check and its sleep and be missed.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // A window made after it gets its own answer; the late one only reached the shared state.
  Front g(1);
  ASSERT_TRUE(g.ui->Create(0, "ZanthemPindora")) << g.ui->LastError();
  // Counts the notification of the second window only; the first window had its own counter, which
  // went with it.
  ASSERT_TRUE(ui::RunUntil([&] { return g.ui->feedback_ready == 1; }, 60s));
  EXPECT_EQ(g.ui->GetNubiGroupCfg().number, "31337");
  ui::RunUntil([&] { return answered == 2; }, 60s);
  // Handles whatever the late answer may have posted while the test is still running, so a use of
  // the destroyed window would show up here.
  ui::RunPending();
}
