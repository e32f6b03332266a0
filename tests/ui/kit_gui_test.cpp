// The skinned-UI kit on a real X server (a private Xvfb per test process): layouts from an
// in-memory zip, control lookup, clicks by real X input, timers on the virtual clock, posting from
// other threads and after destruction, finding a window from another process, and the errors of
// a bad skin.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <pango/pangocairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/ui.h"
#include "support/child_process.h"
#include "support/ui_loop_input.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

// Last: Xlib's macros would break the test framework's names.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace {

using namespace std::chrono_literals;
using kestrio::test::ChildProcess;
using kestrio::test::ClickControl;
using kestrio::test::SendDeleteWindow;
using kestrio::test::RunXdotool;

// GoogleTest runs an environment's SetUp before the first test, so every window here finds a
// display. The server is a member and lives as long as the environment object.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  kestrio::test::XvfbServer server_;
};
// Registered during static initialisation, before the tests are run. GoogleTest takes ownership
// and deletes the object, so it must not be deleted here.
auto* const g_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Packs name and content pairs into a zip in memory. The output buffer is fixed at 1 << 22 bytes,
// 4 MiB, so the finished archive has to fit into that. The map hands over its entries in name
// order, so the same input gives the same order of entries.
std::vector<uint8_t> ZipOf(const std::map<std::string, std::string>& files) {
  std::vector<uint8_t> out(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, bytes] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be set before the header is written, since libarchive takes at most that
    // many data bytes for the entry.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory and brings used up to date, so the buffer may be
  // cut to size only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Returns the raw bytes, zero bytes included, because append is given the length. A file that
// cannot be opened gives an empty string.
std::string FileText(const std::filesystem::path& p) {
  std::string s;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Ends in a slash because file names are appended to it directly.
const std::string kImageDir = std::string(KESTRIO_SOURCE_DIR) + "/skin/img/";

// One layout with every class; the button and the option carry images from the real skin.
const char* kTestLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="320,200" caption="0,0,0,30">
  <Font id="0" name="微软雅黑" size="14"/>
  <VerticalLayout name="root" bkcolor="#ffffffff">
    <HorizontalLayout name="row" height="40" padding="0,40">
      <Button name="go" width="100" height="40" padding="20,0" text="开始" textcolor="#ffffffff"
              normalimage="img/main_btn_normal.png" hotimage="img/main_btn_hover.png"/>
      <Button name="off" width="100" height="40" padding="20,0" text="停用" enabled="false"
              normalimage="img/main_btn_disable.png"/>
      <Option name="tick" width="16" height="16" padding="20,12" normalimage="img/normal_opt.png"
              selectedimage="img/select_opt.png"/>
    </HorizontalLayout>
    <Label name="caption" height="24" padding="20,10" text="标签" textcolor="#ff262626"/>
    <Edit name="path" width="200" height="28" padding="20,4" text="C:\Program Files"/>
    <Progress name="bar" width="280" height="6" padding="20,10" min="0" max="100"
              bkimage="img/process_normal.png" foreimage="img/process_light.png"/>
    <Container name="box" height="10"/>
  </VerticalLayout>
</Window>)";

// Packs the test layout and the seven images it names. Entries in extra are stored last, so they
// can add a file or replace one of the standard ones under the same name.
std::vector<uint8_t> TestZip(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> files{{"test.xml", kTestLayout}};
  for (const char* img : {"main_btn_normal", "main_btn_hover", "main_btn_disable", "normal_opt", "select_opt",
                          "process_normal", "process_light"}) {
    files[std::string("img/") + img + ".png"] = FileText(kImageDir + img + ".png");
  }
  for (auto& [k, v] : extra) files[k] = v;
  return ZipOf(files);
}

// A window whose callbacks record what happens or pass it on to hooks set by a test. Hooks may
// stay empty; they usually capture locals by reference, so those locals must outlive the loop runs
// that can call them.
class TestWindow : public ui::WindowImplBase {
 public:
  TestWindow(std::string cls, std::string layout) : cls_(std::move(cls)), layout_(std::move(layout)) {}
  std::string GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() override { return layout_; }
  // Lets the tests see whether creation got as far as initialisation, and that it ran just once.
  void InitWindow() override { init_count++; }
  // Records the code first, so closes that are kept back are listed too. With swallow_closes at 1
  // the first close is marked handled and the window stays; the second finds 0 and goes through.
  intptr_t OnClose(uintptr_t code, intptr_t, bool& handled) override {
    closes.push_back(static_cast<unsigned>(code));
    handled = swallow_closes > 0;
    if (swallow_closes > 0) swallow_closes--;
    return 0;
  }
  // Marks each custom message as handled, whether or not a hook is set.
  intptr_t HandleCustomMessage(ui::Message& m, bool& handled) override {
    handled = true;
    if (on_message) on_message(m);
    return 0;
  }
  void Notify(ui::Notification& n) override {
    if (on_notify) on_notify(n);
  }

  int init_count = 0;
  int swallow_closes = 0;
  std::vector<unsigned> closes;
  std::function<void(ui::Message&)> on_message;
  std::function<void(ui::Notification&)> on_notify;

 private:
  std::string cls_, layout_;
};

// The EXPECT puts the kit's error text into the report, and the returned value lets the caller
// stop with an ASSERT.
bool UseSkin(const std::vector<uint8_t>& zip) {
  std::string error;
  const bool ok = ui::SetResourceZip(zip, &error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

// Shows the window centred and waits until the X server has mapped it.
void ShowAt(TestWindow& w) {
  w.CenterWindow();
  w.ShowWindow(true, true);
  // Mapping is noticed only while the loop runs, so a plain sleep would not do. A failed ASSERT
  // leaves just this helper: the test is marked as failed but its caller goes on.
  ASSERT_TRUE(ui::RunUntil([&] { return w.IsMapped(); }, 20s));
}

struct Rgb {
  int r, g, b;
};
// Rows can be padded, so the row offset uses the stride and not width times channels. With 4
// channels, pixel (2, 1) starts at stride + 8. A fourth channel is ignored, and the caller must
// keep x and y inside the image.
Rgb Pixel(GdkPixbuf* pb, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  return {p[0], p[1], p[2]};
}

// Covers two stages: archives that SetResourceZip refuses, and readable archives whose layout
// makes Create fail.
TEST(UiKit, BadSkinsGiveClearErrorsAndNoWindow) {
  std::vector<uint8_t> good = TestZip();
  // A zip keeps its directory at the end, so the first half has file data but no directory.
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> noise(4096);
  // Fills the block with a fixed pattern, 7, 138, 13 and so on modulo 256, so the input is the
  // same in each run.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
  struct ZipCase {
    const char* what;
    std::vector<uint8_t> zip;
  };
  for (const auto& c : {ZipCase{"noise", noise}, ZipCase{"cut in half", cut}, ZipCase{"empty", {}}}) {
    std::string error;
    EXPECT_FALSE(ui::SetResourceZip(c.zip, &error)) << c.what;
    EXPECT_NE(error.find("skin zip unreadable"), std::string::npos) << c.what << ": " << error;
  }

  struct LayoutCase {
    const char* what;
    std::string layout;  // file asked for
    std::map<std::string, std::string> extra;
    const char* expected;
  };
  const LayoutCase cases[] = {
      {"missing layout", "absent.xml", {}, "skin layout missing: absent.xml"},
      {"missing image", "img.xml",
       {{"img.xml", R"(<Window size="10,10"><Container><Label bkimage="img/none.png"/></Container></Window>)"}},
       "skin image missing: img/none.png (in img.xml)"},
      {"broken xml", "bad.xml", {{"bad.xml", "<Window size=\"10,10\"><Label"}}, "skin layout bad.xml unreadable"},
      {"unknown class", "cls.xml", {{"cls.xml", R"(<Window size="10,10"><Slider/></Window>)"}},
       "unknown control class Slider"},
  };
  for (const auto& c : cases) {
    // The archive itself is good in these cases, so what follows can only fail in Create.
    ASSERT_TRUE(UseSkin(TestZip(c.extra)));
    std::vector<std::string> logged;
    // The sink writes into a local vector by reference, so it is taken away again below before
    // that vector goes out of scope.
    ui::SetLogSink([&](const std::string& line) { logged.push_back(line); });
    TestWindow w("kestrio_test", c.layout);
    EXPECT_FALSE(w.Create(0, "t")) << c.what;
    ui::SetLogSink(nullptr);
    EXPECT_NE(w.LastError().find(c.expected), std::string::npos) << c.what << ": " << w.LastError();
    // Exactly one line per failure: a second report of the same error would fail here.
    ASSERT_EQ(logged.size(), 1u) << c.what;
    EXPECT_NE(logged[0].find(c.expected), std::string::npos) << logged[0];
    // InitWindow must not run for a window that was not created, and a lookup on it gives null.
    EXPECT_EQ(w.init_count, 0);
    EXPECT_FALSE(w.IsWindow());
    EXPECT_EQ(w.FindControl<ui::Control>("root"), nullptr);
  }
}

TEST(UiKit, NoDisplayFailsWithOneLineAndTheFrontEndCode) {
  // Needs a process of its own, because this one is already tied to the running X server.
  ChildProcess peer(std::filesystem::path(KESTRIO_FIXTURE_DIR) / "ui_peer", {"no-display", KESTRIO_SKIN_ZIP_PATH});
  // The output is read before the exit code is waited for, so the child cannot get stuck on a full
  // pipe.
  const std::string out = peer.ReadAll(30s);
  EXPECT_EQ(peer.Wait(), ui::kExitNoDisplay) << out;
  EXPECT_NE(out.find("window kestrio_install_messagebox not created: no display: cannot open the X display"),
            std::string::npos) << out;
}

// FindControl matches the name and the C++ type. A control of another class gives null, while a
// base class of the control is accepted.
TEST(UiKit, EveryClassIsFoundByNameAndAnotherClassGivesNone) {
  ASSERT_TRUE(UseSkin(TestZip()));
  TestWindow w("kestrio_test", "test.xml");
  ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
  EXPECT_EQ(w.init_count, 1);
  EXPECT_NE(w.FindControl<ui::VerticalLayout>("root"), nullptr);
  EXPECT_NE(w.FindControl<ui::HorizontalLayout>("row"), nullptr);
  EXPECT_NE(w.FindControl<ui::Container>("box"), nullptr);
  EXPECT_NE(w.FindControl<ui::Container>("row"), nullptr);  // every layout is a container
  EXPECT_NE(w.FindControl<ui::Button>("go"), nullptr);
  EXPECT_NE(w.FindControl<ui::Option>("tick"), nullptr);
  EXPECT_NE(w.FindControl<ui::Label>("caption"), nullptr);
  EXPECT_NE(w.FindControl<ui::Edit>("path"), nullptr);
  EXPECT_NE(w.FindControl<ui::Progress>("bar"), nullptr);
  EXPECT_NE(w.FindControl<ui::Label>("go"), nullptr);  // buttons serve as links where labels are expected

  EXPECT_EQ(w.FindControl<ui::Button>("caption"), nullptr);
  // The relation holds one way only: go is a plain button and is not found as an Option.
  EXPECT_EQ(w.FindControl<ui::Option>("go"), nullptr);
  EXPECT_EQ(w.FindControl<ui::Progress>("go"), nullptr);
  EXPECT_EQ(w.FindControl<ui::Edit>("caption"), nullptr);
  EXPECT_EQ(w.FindControl<ui::Label>("box"), nullptr);
  EXPECT_EQ(w.FindControl<ui::Container>("bar"), nullptr);
  EXPECT_EQ(w.FindControl<ui::Button>("absent"), nullptr);

  // The operations read back what they set; a progress value out of range is ignored.
  auto* edit = w.FindControl<ui::Edit>("path");
  EXPECT_EQ(edit->GetText(), "C:\\Program Files");
  edit->SetText("D:\\游戏");
  EXPECT_EQ(edit->GetText(), "D:\\游戏");
  auto* bar = w.FindControl<ui::Progress>("bar");
  // 40 lies within the layout's range of 0 to 100. 101 and -1 are outside and must leave it at 40,
  // not clamp it to an end.
  bar->SetValue(40);
  bar->SetValue(101);
  bar->SetValue(-1);
  EXPECT_EQ(bar->GetValue(), 40);
  auto* go = w.FindControl<ui::Button>("go");
  // go is the first control in its row and the row has no left padding, so its left edge equals
  // its own left padding of 30.
  go->SetPadding({30, 0, 0, 0});
  EXPECT_EQ(go->GetPos().left, 30);
  go->SetVisible(false);
  // With go hidden only the button's own padding of 20 counts; with go showing it would start to
  // the right of go.
  EXPECT_EQ(w.FindControl<ui::Button>("off")->GetPos().left, 20);  // hidden controls take no room
}

TEST(UiKit, RealClicksArriveWithTheirSenderAndAnOptionSeesItsOldState) {
  ASSERT_TRUE(UseSkin(TestZip()));
  TestWindow w("kestrio_test", "test.xml");
  ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
  struct Click {
    std::string sender;
    // Taken inside the notification, so it holds the state the option had when the click was
    // reported.
    bool selected_then = false;
  };
  std::vector<Click> clicks;
  w.on_notify = [&](ui::Notification& n) {
    if (n.type != "click") return;
    // The cast gives null for a plain button, and selected_then is then false.
    auto* opt = dynamic_cast<ui::Option*>(n.sender);
    clicks.push_back({n.sender->GetName(), opt && opt->IsSelected()});
  };
  ShowAt(w);
  auto* tick = w.FindControl<ui::Option>("tick");
  // The disabled button first: X delivers in order, so when the next click has arrived this one
  // has been handled, and it gave nothing.
  EXPECT_TRUE(ClickControl(w, "off"));
  EXPECT_TRUE(clicks.empty());
  // Waits for the count to reach 1. Had the disabled button reported its click, the first entry
  // would be off and the sender check below would fail.
  ASSERT_TRUE(ClickControl(w, w.FindControl<ui::Control>("go"), [&] { return clicks.size() == 1; }));
  ASSERT_TRUE(ClickControl(w, tick, [&] { return clicks.size() == 2; }));
  EXPECT_EQ(clicks[0].sender, "go");
  EXPECT_EQ(clicks[1].sender, "tick");
  EXPECT_FALSE(clicks[1].selected_then);  // the click comes before the toggle
  EXPECT_TRUE(tick->IsSelected());
  ASSERT_TRUE(ClickControl(w, tick, [&] { return clicks.size() == 3; }));
  // Second round: the option was on when this click was reported and is off after it.
  EXPECT_TRUE(clicks[2].selected_then);
  EXPECT_FALSE(tick->IsSelected());
}

TEST(UiKit, TimersFireOnTheVirtualClockUntilKilled) {
  ASSERT_TRUE(UseSkin(TestZip()));
  // From here on time passes only through AdvanceClock, so minutes of timers run at once and the
  // counts below are exact.
  ui::UseVirtualClock(true);
  TestWindow w("kestrio_test", "test.xml");
  ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
  std::vector<std::pair<std::string, uintptr_t>> fired;
  w.on_notify = [&](ui::Notification& n) {
    // A timer notification carries its control as sender and the timer id in wparam.
    if (n.type == "timer") fired.emplace_back(n.sender->GetName(), n.wparam);
  };
  auto& pm = w.GetPaintManager();
  auto* go = w.FindControl<ui::Control>("go");
  auto* box = w.FindControl<ui::Control>("box");
  // Id and interval are separate values: 101010 comes back in wparam, while 60000 is the interval
  // in milliseconds.
  ASSERT_TRUE(pm.SetTimer(go, 101010, 60000));
  ASSERT_TRUE(pm.SetTimer(box, 1, 5000));
  box->SetVisible(false);  // timers fire whether or not their control shows

  ui::AdvanceClock(59999ms);
  // The box timer is due at 5000, 10000 and so on up to 55000, which makes 11 times. The one of go
  // is still 1 ms away.
  EXPECT_EQ(std::count(fired.begin(), fired.end(), std::pair<std::string, uintptr_t>{"box", 1}), 11);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), std::pair<std::string, uintptr_t>{"go", 101010}), 0);
  fired.clear();
  ui::AdvanceClock(1ms);
  ASSERT_EQ(fired.size(), 2u);  // both are due at 60000: the box timer (set later) and go
  EXPECT_NE(std::find(fired.begin(), fired.end(), std::pair<std::string, uintptr_t>{"go", 101010}), fired.end());
  EXPECT_TRUE(pm.KillTimer(go, 101010));
  // The first call removed the timer, so a second finds nothing and says so.
  EXPECT_FALSE(pm.KillTimer(go, 101010));
  fired.clear();
  ui::AdvanceClock(120000ms);
  // 120000 / 5000 is 24, all from the box timer: the killed one would have added two more.
  EXPECT_EQ(fired.size(), 24u);
  for (auto& f : fired) EXPECT_EQ(f.first, "box");
  // Clears the box timer so that only the new one fires on the real clock.
  pm.KillAllTimers();

  // On the real clock the loop fires them.
  ui::UseVirtualClock(false);
  fired.clear();
  ASSERT_TRUE(pm.SetTimer(go, 7, 1));
  // Waiting for three shows that the timer repeats and does not fire just once.
  EXPECT_TRUE(ui::RunUntil([&] { return fired.size() >= 3; }, 20s));
  EXPECT_EQ(fired[0], (std::pair<std::string, uintptr_t>{"go", 7}));
  EXPECT_FALSE(pm.SetTimer(go, 8, 0));  // an interval of 0 would spin
}

// A worker queues 50 numbered messages, one of another type, a hide and two closes while the
// window thread sits in ShowModal. Their order has to survive the change of thread.
TEST(UiKit, PostedMessagesArriveOnTheWindowThreadInOrderAndCloseEndsTheModalRun) {
  ASSERT_TRUE(UseSkin(TestZip()));
  TestWindow w("kestrio_test", "test.xml");
  ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
  const auto window_thread = std::this_thread::get_id();
  // A plain vector is enough because the handler is expected on the window thread only, which
  // all_on_window_thread checks.
  std::vector<int> seen;
  bool all_on_window_thread = true;
  w.on_message = [&](ui::Message& m) {
    all_on_window_thread &= std::this_thread::get_id() == window_thread;
    // Get returns a pointer, and null for another payload type, so it may be dereferenced only
    // where the type is known.
    if (m.msg == ui::kWmUser + 16) seen.push_back(*m.payload.Get<int>());
    if (m.msg == ui::kWmUser + 17) {
      EXPECT_EQ(m.payload.Get<int>(), nullptr);  // a string, not an int
    }
  };
  w.swallow_closes = 1;  // the first close is kept back by OnClose
  // The worker holds w by reference, so it must be joined before w goes out of scope. Its posts
  // can start before ShowModal runs and then wait in the queue.
  std::thread worker([h = w.GetHWND(), &w] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(ui::PostMessage(h, {ui::kWmUser + 16, 0, 0, ui::Payload::Make(i)}));
    }
    EXPECT_TRUE(ui::PostMessage(h, {ui::kWmUser + 17, 0, 0, ui::Payload::Make(std::string("x"))}));
    w.ShowWindow(false);  // from another thread too
    // OnClose keeps the window at code 3, so the loop goes on until the close with code 7.
    w.Close(3);
    w.Close(7);
  });
  // Runs the message loop on this thread, which is what delivers the worker's posts, and returns
  // the code of the close that went through.
  const unsigned code = w.ShowModal();
  worker.join();
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(w.closes, (std::vector<unsigned>{3, 7}));
  // The closes were queued after the messages, so all 50 must have been handled before the modal
  // run ended.
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(all_on_window_thread);
  EXPECT_FALSE(w.IsWindow());
}

// Counts living objects. Copies and moves count up as well, because each object made that way runs
// the destructor later; a missed constructor would push the count below the truth.
struct Counted {
  // Atomic because payloads are built on the posting thread and may be freed on another.
  static std::atomic<int> alive;
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  Counted(Counted&&) noexcept { ++alive; }
  ~Counted() { --alive; }
};
std::atomic<int> Counted::alive{0};

TEST(UiKit, AMessageForAWindowThatIsGoneIsDroppedAndItsPayloadFreed) {
  ASSERT_TRUE(UseSkin(TestZip()));
  int handled = 0;
  ui::WindowHandle handle = 0;
  {
    TestWindow w("kestrio_test", "test.xml");
    ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
    w.on_message = [&](ui::Message&) { ++handled; };
    // Kept outside the block so that it can still be used once the window is gone.
    handle = w.GetHWND();
    // Queued while the window lives, handled after it is gone.
    std::thread([&] { EXPECT_TRUE(ui::PostMessage(handle, {ui::kWmUser + 16, 0, 0, ui::Payload::Make(Counted{})})); }).join();
    // The task shares ownership of its object, so the object is freed when the task is destroyed,
    // even if it never ran.
    EXPECT_TRUE(ui::PostTask(handle, [c = std::make_shared<Counted>(), &handled] { ++handled; }));
    // One object sits in the queued message and one in the task. Temporaries made on the way are
    // gone by now, because the thread was joined.
    EXPECT_EQ(Counted::alive, 2);
    // Closes the window right here, while both items are still waiting in the queue.
    w.SendMessage(ui::kWmClose, 5);
    EXPECT_FALSE(w.IsWindow());
  }
  // Gives the queue its chance to deliver. Neither handler may run, and both counted objects must
  // be freed.
  ui::RunPending();
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(Counted::alive, 0);
  // Posted after the window is gone: refused at once, and freed.
  std::thread([&] { EXPECT_FALSE(ui::PostMessage(handle, {ui::kWmUser + 16, 0, 0, ui::Payload::Make(Counted{})})); }).join();
  EXPECT_EQ(Counted::alive, 0);
}

TEST(UiKit, AnotherProcessFindsTheWindowByClassAndShowsIt) {
  ASSERT_TRUE(UseSkin(TestZip()));
  TestWindow w("kestrio_install", "test.xml");
  ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
  // Handles what creation left in the queue, so the check below would notice a window that shows
  // itself.
  ui::RunPending();
  ASSERT_FALSE(w.IsMapped());  // created hidden
  ChildProcess peer(std::filesystem::path(KESTRIO_FIXTURE_DIR) / "ui_peer", {"find-show", "kestrio_install"});
  // This process has to keep its loop running, because the window is shown by the other process.
  EXPECT_TRUE(ui::RunUntil([&] { return w.IsMapped(); }, 30s));
  const std::string out = peer.ReadAll(30s);
  EXPECT_EQ(peer.Wait(), 0) << out;
  // The peer prints the native window id it found, which proves that it met this very window and
  // not another one.
  EXPECT_NE(out.find("found " + std::to_string(w.GetNativeWindow())), std::string::npos) << out;
  // The class must match as a whole: the open window's class is just the beginning of this name.
  EXPECT_EQ(ui::FindWindow("kestrio_install_sdk"), 0ul);
  EXPECT_FALSE(ui::ShowWindowNormal(0x1fffffff));  // no such window: an answer, not an X error exit
  EXPECT_TRUE(w.IsWindow());
}

TEST(UiKit, AModalBoxKeepsInputFromItsParentUntilItCloses) {
  ASSERT_TRUE(UseSkin(TestZip()));
  TestWindow parent("kestrio_test", "test.xml");
  ASSERT_TRUE(parent.Create(0, "parent")) << parent.LastError();
  int parent_clicks = 0;
  // Adds 1 for each click and 0 for any other notification.
  parent.on_notify = [&](ui::Notification& n) { parent_clicks += n.type == "click"; };
  ShowAt(parent);
  // A small box centred over the parent; the parent's button stays outside it.
  TestWindow box("kestrio_test_box", "test.xml");
  // 140 pixels centred in the parent's 320 cover x from 90 to 230, so the middle of the parent's
  // go button, at x 70, stays free. The box's own go ends at x 120 and y 80 and still fits into
  // 140 by 90.
  ASSERT_TRUE(box.Create(parent.GetHWND(), "box", 140, 90)) << box.LastError();
  box.CenterWindow();
  box.on_notify = [&](ui::Notification& n) {
    if (n.type == "click" && n.sender->GetName() == "go") box.Close(1);
  };
  // Starts as true so that the test fails if the task below never gets that far.
  bool parent_click_during_box = true, box_click = false;
  int parent_messages = 0;
  parent.on_message = [&](ui::Message&) { ++parent_messages; };
  // Posted before ShowModal, which blocks this thread; the task then runs inside the modal loop
  // and runs further loops of its own.
  ASSERT_TRUE(ui::PostTask(box.GetHWND(), [&] {
    ui::RunUntil([&] { return box.IsMapped(); }, 20s);
    // Messages that workers post to the parent are still handled while the box runs.
    std::thread([h = parent.GetHWND()] { ui::PostMessage(h, {ui::kWmUser + 16, 0, 0, {}}); }).join();
    EXPECT_TRUE(ui::RunUntil([&] { return parent_messages == 1; }, 20s));
    ClickControl(parent, "go");
    // Noted while the box is still open, before the click that closes it.
    parent_click_during_box = parent_clicks > 0;
    // The condition is the end of the box, because its handler closes it on this click.
    box_click = ClickControl(box, box.FindControl<ui::Control>("go"), [&] { return !box.IsWindow(); });
  }));
  // The value is the code that the click handler gave to Close.
  EXPECT_EQ(box.ShowModal(), 1u);
  EXPECT_FALSE(parent_click_during_box);
  EXPECT_TRUE(box_click);
  EXPECT_EQ(parent_clicks, 0);
  // The same click that had no effect before now arrives, so closing the box has given the parent
  // its input back.
  EXPECT_TRUE(ClickControl(parent, parent.FindControl<ui::Control>("go"), [&] { return parent_clicks == 1; }));
}

// Asks the X server over a connection of its own for the root coordinates of the window's top left
// corner, so the answer does not rest on a position held by the UI kit.
std::pair<int, int> ScreenOrigin(ui::NativeWindow w) {
  Display* d = XOpenDisplay(nullptr);
  int x = -1, y = -1;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  XCloseDisplay(d);
  return {x, y};
}

TEST(UiKit, ACloseByTheSystemCarriesCodeZeroAndOnCloseCanKeepTheWindow) {
  ASSERT_TRUE(UseSkin(TestZip()));
  TestWindow w("kestrio_test", "test.xml");
  ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
  w.swallow_closes = 1;
  bool kept = false;
  // Queued in advance because ShowModal blocks. The first request has to be seen and survived
  // before the second one is sent.
  ASSERT_TRUE(ui::PostTask(w.GetHWND(), [&] {
    ui::RunUntil([&] { return w.IsMapped(); }, 20s);
    SendDeleteWindow(w.GetNativeWindow());
    ui::RunUntil([&] { return w.closes.size() == 1; }, 20s);
    // Read between the two requests: by now OnClose has kept the first one back.
    kept = w.IsWindow();
    SendDeleteWindow(w.GetNativeWindow());
  }));
  // The second request ends the run. Neither carries a code of its own, so the result and both
  // entries in closes are 0.
  EXPECT_EQ(w.ShowModal(), 0u);
  EXPECT_TRUE(kept);
  EXPECT_EQ(w.closes, (std::vector<unsigned>{0, 0}));
}

TEST(UiKit, DraggingTheCaptionBandMovesTheWindow) {
  ASSERT_TRUE(UseSkin(TestZip()));
  TestWindow w("kestrio_test", "test.xml");
  ASSERT_TRUE(w.Create(0, "t")) << w.LastError();
  ShowAt(w);
  const auto before = ScreenOrigin(w.GetNativeWindow());
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  // The test takes a pointer grab as the sign that the drag has begun.
  auto grabbed = [&] { return gdk_display_device_is_grabbed(gdk_display_get_default(), pointer); };
  // Press inside the caption band (the top 30 pixels) where no control is: the drag begins.
  ASSERT_TRUE(RunXdotool({"mousemove", "--window", std::to_string(w.GetNativeWindow()), "200", "12", "mousedown", "1"}));
  // Without this wait the moves below could arrive before the drag has begun, and the window would
  // stay where it is.
  ASSERT_TRUE(ui::RunUntil(grabbed, 20s));
  // Two steps of 30 and 20 add up to 60 and 40, the distance checked below.
  ASSERT_TRUE(RunXdotool({"mousemove_relative", "--", "30", "20", "mousemove_relative", "--", "30", "20", "mouseup", "1"}));
  const std::pair<int, int> target{before.first + 60, before.second + 40};
  // The result is not checked here: after a timeout the comparisons below fail and show how far
  // the window really moved.
  ui::RunUntil([&] { return ScreenOrigin(w.GetNativeWindow()) == target; }, 20s);
  const auto after = ScreenOrigin(w.GetNativeWindow());
  EXPECT_EQ(after.first - before.first, 60);
  EXPECT_EQ(after.second - before.second, 40);
}

// ---- The four skins of the program, from the embedded resource 102.

struct SkinCase {
  const char* cls;
  const char* layout;
  // The size expected of the saved picture, in pixels.
  int width, height;
  std::map<std::string, std::string> texts;  // label -> text set by the test, as the windows do
  const char* shown_button;                  // a button drawn in its normal (blue) image
};

// GoogleTest uses this to print the parameter in its reports, so a failure names the layout and
// not raw bytes.
void PrintTo(const SkinCase& c, std::ostream* os) { *os << c.layout; }

// Glyphs of text that the CJK face the skins fall back to does not have.
int UnknownGlyphs(const std::string& text) {
  // The default font map belongs to Pango and is not released here, unlike the context, the layout
  // and the font description.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* ctx = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(ctx);
  // Lists two families: where the first is not installed, the second supplies the glyphs.
  PangoFontDescription* d = pango_font_description_from_string("微软雅黑,WenQuanYi Micro Hei 14px");
  // The layout keeps its own copy, so the description can be freed separately below.
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, text.c_str(), -1);
  const int unknown = pango_layout_get_unknown_glyphs_count(layout);
  pango_font_description_free(d);
  g_object_unref(layout);
  g_object_unref(ctx);
  return unknown;
}

class UiSkins : public ::testing::TestWithParam<SkinCase> {};

// Runs once per skin. Skins differ in what they hold, so the progress and button checks apply only
// where the control or the case's button name exists.
TEST_P(UiSkins, LoadsAndShowsBackgroundTextsButtonsAndProgress) {
  const SkinCase& c = GetParam();
  std::string error;
  auto bytes = FileText(KESTRIO_SKIN_ZIP_PATH);
  ASSERT_TRUE(ui::SetResourceZip({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &error)) << error;
  TestWindow w(c.cls, c.layout);
  ASSERT_TRUE(w.Create(0, "ZanthemPindora")) << w.LastError();
  EXPECT_TRUE(w.SetIcon(101));
  for (auto& [name, text] : c.texts) {
    // Buttons pass this lookup too, because a button is also found as a Label. That lets the
    // message box case set its button texts here.
    auto* label = w.FindControl<ui::Label>(name);
    ASSERT_NE(label, nullptr) << name;
    label->SetText(text);
  }
  ShowAt(w);
  // Null for a skin without a progress bar. The result also decides below whether the cards are
  // switched and the fill is measured.
  auto* progress = w.FindControl<ui::Progress>("installing_progress");
  if (progress) {
    // Show the progress card as the windows do once the install runs.
    w.FindControl<ui::Container>("install_start_card")->SetVisible(false);
    w.FindControl<ui::Container>("installing_card")->SetVisible(true);
    // Not each skin with a progress bar has this card; where it does, the matching card and image
    // are switched with it.
    if (auto* display = w.FindControl<ui::Container>("main_display_card")) {
      display->SetVisible(false);
      w.FindControl<ui::Container>("installing_display_card")->SetVisible(true);
      w.FindControl<ui::Control>("display_card")->SetBkImage("img/carousel_0.png");
    }
  }
  // Read after the cards have been switched, so that it is the position in the layout that gets
  // photographed.
  const ui::Rect bar = progress ? progress->GetPos() : ui::Rect{};
  // Sets the value, saves the window as a PNG and loads it back. The caller owns the returned
  // picture and has to release it; null means loading failed.
  auto shot = [&](const std::string& name, int value) -> GdkPixbuf* {
    if (progress) progress->SetValue(value);
    const auto path = kestrio::test::ShotDir() / (name + ".png");
    EXPECT_TRUE(ui::SaveWindowPng(w, path.string()));
    GError* err = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
    EXPECT_NE(pb, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
    return pb;
  };
  const std::string stem = std::filesystem::path(c.layout).stem().string();
  // A skin without a progress bar just gives two pictures of the same state. The second is saved
  // under the plain layout name.
  GdkPixbuf* at20 = shot(stem + "_progress20", 20);
  GdkPixbuf* at70 = shot(stem, 70);
  ASSERT_TRUE(at20 && at70);
  EXPECT_EQ(gdk_pixbuf_get_width(at70), c.width);
  EXPECT_EQ(gdk_pixbuf_get_height(at70), c.height);

  // Wide limits, since the exact shade varies within an image: strong blue and little red.
  auto is_blue = [](Rgb p) { return p.b > 200 && p.r < 120; };
  if (progress) {
    // The fill grows with the value: at 45 % of the bar it is track at 20 and fill at 70.
    const int y = (bar.top + bar.bottom) / 2, x = bar.left + bar.width() * 45 / 100;
    auto is_track = [](Rgb p) { return p.r > 200 && p.g > 200 && p.b > 200; };
    auto is_fill = [](Rgb p) { return p.r < 120; };  // the blue-to-green fill
    // 10 % lies inside the fill even at 20, which shows that a low value draws something too.
    EXPECT_TRUE(is_fill(Pixel(at20, bar.left + bar.width() * 10 / 100, y)));
    EXPECT_TRUE(is_track(Pixel(at20, x, y)));
    EXPECT_TRUE(is_fill(Pixel(at70, x, y)));
    EXPECT_TRUE(is_track(Pixel(at70, bar.left + bar.width() * 80 / 100, y))) << "the fill passes 70 %";
  }
  // The background is drawn (not the black of an unpainted window) and is not one flat colour.
  const Rgb corner = Pixel(at70, c.width - 3, c.height - 3);
  // White would give 765 and black 0, so the corner has to be light.
  EXPECT_GT(corner.r + corner.g + corner.b, 600);
  if (c.shown_button) {
    auto* b = w.FindControl<ui::Button>(c.shown_button);
    ASSERT_NE(b, nullptr);
    const ui::Rect r = b->GetPos();
    // Six pixels from the left edge and at half height, a spot beside a centred text and not on
    // it.
    EXPECT_TRUE(is_blue(Pixel(at70, r.left + 6, r.top + r.height() / 2))) << c.shown_button;
  }
  // Texts: the labels' boxes hold text pixels (dark ones; white ones on the blue button), and
  // the face has every glyph of them (no CJK character falls back to a box).
  for (auto& [name, text] : c.texts) {
    const ui::Rect r = w.FindControl<ui::Control>(name)->GetPos();
    // The text on the blue button is white, so its ink is counted by brightness and not by
    // darkness.
    const bool light = c.shown_button && name == c.shown_button;
    int ink = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        const Rgb p = Pixel(at70, x, y);
        // Each pixel adds 1 if it looks like text: red and green above 230 for white text, or a
        // colour sum below 300 for dark text.
        ink += light ? (p.r > 230 && p.g > 230) : (p.r + p.g + p.b < 300);
      }
    }
    EXPECT_GT(ink, 20) << name;
    // The pixel count alone would also accept the boxes drawn for missing characters, so the font
    // is asked as well.
    EXPECT_EQ(UnknownGlyphs(text), 0) << name;
  }
  g_object_unref(at20);
  g_object_unref(at70);
}

// The window class becomes the test's name, so it has to be unique among the cases and may hold
// only letters, digits and underscores. A null button skips the colour check.
INSTANTIATE_TEST_SUITE_P(
    Skins, UiSkins,
    ::testing::Values(
        SkinCase{"kestrio_install", "kestri_install_ui.xml", 664, 480,
                 {{"installing_precent_label", "45.00% 正在下载Pindora组件，请稍后..."}}, nullptr},
        SkinCase{"kestrio_install_sdk", "kestri_install_sdk_ui.xml", 606, 412,
                 {{"title_label", "【示例应用】安装中"},
                  {"content_label", "移动应用引擎服务由ZanthemPindora提供"},
                  {"app_name_label", "示例应用"}},
                 nullptr},
        SkinCase{"kestrio_install_messagebox", "kestri_install_messagebox.xml", 464, 220,
                 {{"title_label", "退出安装"}, {"content_label", "确定要退出安装ZanthemPindora程序吗？"},
                  {"confirm_btn", "退出"}, {"cancel_btn", "取消"}},
                 "confirm_btn"},
        SkinCase{"kestrio_install_feedback_box", "kestri_install_feedback_box.xml", 474, 220,
                 {{"content_label", "若您在使用过程中遇到问题，请加入官方Nubi群：123456，工作人员将会为您解决问题。"}},
                 "joinnubi_btn"}),
    [](const auto& info) { return std::string(info.param.cls); });

TEST(UiSkinsMain, StartAndCustomCardsKeepTheLayoutTheWindowsRelyOn) {
  auto bytes = FileText(KESTRIO_SKIN_ZIP_PATH);
  ASSERT_TRUE(ui::SetResourceZip({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  TestWindow w("kestrio_install", "kestri_install_ui.xml");
  ASSERT_TRUE(w.Create(0, "ZanthemPindora")) << w.LastError();
  auto* mini = w.FindControl<ui::Button>("mini_btn");
  EXPECT_EQ(mini->GetPos().left, 602);
  // What the main window does in its initialisation: the tag hidden, the button moved; it stays.
  w.FindControl<ui::Label>("title_tag_label")->SetVisible(false);
  w.FindControl<ui::Label>("main_logo_tag_label")->SetVisible(false);
  mini->SetPadding({498, 16, 0, 0});
  EXPECT_EQ(mini->GetPos().left, 602);
  EXPECT_EQ(w.FindControl<ui::Button>("install_btn")->GetPos().left, 258);
  w.FindControl<ui::Edit>("install_path_edit")->SetText("C:\\Program Files\\Zanthem\\Kestrio");
  ShowAt(w);
  ASSERT_TRUE(ui::SaveWindowPng(w, (kestrio::test::ShotDir() / "kestri_install_ui_start.png").string()));
  // The custom card: the window grows to 664 x 580.
  w.ResizeClient(664, 580);
  w.FindControl<ui::Control>("main_card")->SetBkImage("img/bkg_custom_install.png");
  w.FindControl<ui::Container>("custom_install_card")->SetVisible(true);
  auto* browse = w.FindControl<ui::Button>("browse_btn");
  const ui::Rect row = w.FindControl<ui::Edit>("install_path_edit")->GetPos();
  EXPECT_EQ(browse->GetPos().left - (row.left - 32), 558);
  ASSERT_TRUE(ui::RunUntil([&] {
    int width = 0, height = 0;
    return ui::SaveWindowPng(w, (kestrio::test::ShotDir() / "kestri_install_ui_custom.png").string()) &&
           (gdk_pixbuf_get_file_info((kestrio::test::ShotDir() / "kestri_install_ui_custom.png").c_str(), &width, &height),
            height == 580);
  }, 20s));
  // The path field keeps its whole frame: its top row is the image's border, not the native fill
  // of the text box (whose top padding is 0).
  GdkPixbuf* custom = gdk_pixbuf_new_from_file((kestrio::test::ShotDir() / "kestri_install_ui_custom.png").c_str(), nullptr);
  ASSERT_NE(custom, nullptr);
  for (int x : {row.left + 40, row.left + 250, row.right - 120}) {
    const Rgb frame = Pixel(custom, x, row.top), inside = Pixel(custom, x, row.top + row.height() / 2);
    EXPECT_LT(frame.r + frame.g + frame.b + 20, inside.r + inside.g + inside.b) << "x " << x;
  }
  g_object_unref(custom);
}

TEST(UiSkinsMain, ATextLongerThanItsLabelEndsInAnEllipsis) {
  auto bytes = FileText(KESTRIO_SKIN_ZIP_PATH);
  ASSERT_TRUE(ui::SetResourceZip({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  TestWindow w("kestrio_install", "kestri_install_ui.xml");
  ASSERT_TRUE(w.Create(0, "ZanthemPindora")) << w.LastError();
  // The progress card as the main window shows it once the install runs.
  w.FindControl<ui::Container>("install_start_card")->SetVisible(false);
  w.FindControl<ui::Container>("installing_card")->SetVisible(true);
  if (auto* display = w.FindControl<ui::Container>("main_display_card")) {
    display->SetVisible(false);
    w.FindControl<ui::Container>("installing_display_card")->SetVisible(true);
    w.FindControl<ui::Control>("display_card")->SetBkImage("img/carousel_0.png");
  }
  auto* label = w.FindControl<ui::Label>("installing_precent_label");
  ASSERT_NE(label, nullptr);
  // The progress text of an app with a long name, wider than the label's 300 pixels.
  label->SetText("100.00% 正在下载超级好玩的示例应用名字特别长的游戏，请稍后...");
  ShowAt(w);
  const auto path = kestrio::test::ShotDir() / "kestri_install_ui_long_progress.png";
  ASSERT_TRUE(ui::SaveWindowPng(w, path.string()));
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  ASSERT_NE(pb, nullptr);
  const ui::Rect r = label->GetPos();
  auto ink = [&](int x, int y) {
    const Rgb p = Pixel(pb, x, y);
    return p.r + p.g + p.b < 400;
  };
  int last = -1;  // the rightmost column with text in it
  for (int x = r.left; x < r.right; ++x)
    for (int y = r.top; y < r.bottom; ++y)
      if (ink(x, y)) last = x;
  ASSERT_GT(last, r.left + 200) << "the text fills the label";
  // The text's end is an ellipsis (a row of dots a few pixels high), not a glyph cut at the edge.
  int top = r.bottom, bottom = r.top - 1;
  for (int x = std::max(r.left, last - 6); x <= last; ++x)
    for (int y = r.top; y < r.bottom; ++y)
      if (ink(x, y)) top = std::min(top, y), bottom = std::max(bottom, y);
  EXPECT_LE(bottom - top + 1, 4) << "ink rows " << top << ".." << bottom << " at the end of the text";
  EXPECT_LT(last, r.right - 1) << "the text runs into the label's edge";
  g_object_unref(pb);
}

}  // namespace
