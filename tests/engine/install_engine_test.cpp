// The engine's own rules, driven through a kit of the test's own where a real transfer cannot be
// made to hit a moment on purpose: a stop or pause that arrives before the kit has started, a
// progress call that comes late, unknown sizes, the fallback download, and the reading rules of
// the IPC payloads and of the published message.

#include <gtest/gtest.h>

#include <future>

#include "engine_test_util.h"
#include "impl/install_state_report.h"

namespace engine_test {
namespace {

// A kit that "downloads" by writing given bytes once it is let go, ticking progress on a thread
// of its own while running or paused, as the real kit does.
class FakeKit : public DownloadKit {
 public:
  struct Script {
    download::Result result = download::kSuccessed;
    std::string bytes;
    std::function<void()> on_start;  // runs inside start(), before the transfer begins
    bool hold = false;               // keep "downloading" until released or stopped
    bool write = true;               // write the bytes on success
    bool until_paused = false;       // keep "downloading" until paused once (then until resumed)
  };
  explicit FakeKit(Script* script) : script_(script) {}
  ~FakeKit() override {
    stop();
    if (worker_.joinable()) worker_.join();
  }

  bool setThreadNum(int n) override { return n >= 1 && n <= 100; }
  std::shared_future<download::Result> start(const std::string&, const std::string& target,
                                             download::ResultCallback on_result, download::ProgressCallback on_progress,
                                             download::SpeedCallback) override {
    ++starts;
    if (script_->on_start) script_->on_start();
    if (worker_.joinable()) worker_.join();
    state_ = 1;
    stop_ = false;
    auto promise = std::make_shared<std::promise<download::Result>>();
    auto future = promise->get_future().share();
    worker_ = std::thread([this, target, on_result, on_progress, promise] {
      const int64_t total = static_cast<int64_t>(script_->bytes.size());
      bool seen_pause = false;
      while (!stop_) {
        seen_pause |= state_ == 2;
        if (!script_->hold && state_ != 2 && !(script_->until_paused && !seen_pause)) break;
        on_progress(total, total / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      download::Result r = stop_ ? download::kCanceled : script_->result;
      if (r == download::kSuccessed && script_->write) kestrio::test::WriteFile(target, script_->bytes);
      state_ = 0;
      on_result(r);
      promise->set_value(r);
    });
    return future;
  }
  void pause() override {
    int expected = 1;
    state_.compare_exchange_strong(expected, 2);
  }
  void resume() override {
    int expected = 2;
    state_.compare_exchange_strong(expected, 1);
  }
  void stop() override {
    if (state_ != 0) stop_ = true;
  }
  download::State state() const override { return static_cast<download::State>(state_.load()); }

  std::atomic<int> starts{0};

 private:
  Script* script_;
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

class EngineRules : public EngineTest {
 protected:
  // A download-only run whose list comes from the OEM cache (no list request).
  std::shared_ptr<Install> CachedRun(const std::vector<data::Component>& list) {
    g_config->install_action = 1;
    g_config->sdk_product = "abc";
    oem::OemTable cache;
    cache.SaveClientUpdateInfo(2000, ClientUpdateInfo{"5.1", std::nullopt, list});
    auto engine = MakeEngine();
    engine->SetDownloadKitFactory([this] {
      auto kit = std::make_unique<FakeKit>(&script_);
      kit_ = kit.get();
      return kit;
    });
    return engine;
  }
  data::Component Listed(const std::string& name, const std::string& bytes) {
    data::Component c;
    c.name = name;
    c.type = 1;
    c.size = bytes.size();
    c.md5 = utils::TextMd5(bytes);
    c.url = api_.Url("/pkg/" + name + ".7z");
    c.version = "1";
    return c;
  }

  FakeKit::Script script_;
  FakeKit* kit_ = nullptr;
};

// A stop that lands after the control check but before the kit has started still stops it.
TEST_F(EngineRules, StopBeforeTheKitStartsIsNotLost) {
  script_.bytes = "payload";
  script_.hold = true;
  auto engine = CachedRun({Listed("A", script_.bytes)});
  script_.on_start = [&] { engine->Stop(); };
  auto run = std::async(std::launch::async, [&] { return engine->Run(); });
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(run.get(), 102);
  EXPECT_EQ(engine->state.load(), kRemoved);
  EXPECT_EQ(kit_->starts.load(), 1);
}

// A pause that lands there pauses the kit, with its one "paused" report; resume finishes.
TEST_F(EngineRules, PauseBeforeTheKitStartsIsNotLost) {
  script_.bytes = "payload";
  script_.until_paused = true;
  auto engine = CachedRun({Listed("A", script_.bytes)});
  std::promise<void> started;
  script_.on_start = [&] {
    engine->Pause();
    started.set_value();
  };
  auto run = std::async(std::launch::async, [&] { return engine->Run(); });
  started.get_future().wait();
  // The pause reaches the kit and is published once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (InstallStateRows()["com.dudivizu.install.abc"].value("status", "") != "paused" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(InstallStateRows()["com.dudivizu.install.abc"]["status"], "paused");
  EXPECT_EQ(kit_->state(), download::State::kPaused);
  if (kit_->state() != download::State::kPaused) engine->Stop();  // a lost pause: end the run
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  engine->Resume();
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(kestrio::test::ReadFile(PackageFile("A")), "payload");
}

// Paused between packages: the next download waits; a stop wakes it and ends the run.
TEST_F(EngineRules, StopWhilePausedBetweenPackages) {
  auto engine = CachedRun({Listed("A", "a")});
  engine->Pause();  // no kit yet: only the control word changes
  EXPECT_FALSE(engine->report_paused.load());
  auto run = std::async(std::launch::async, [&] { return engine->Run(); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  engine->Stop();
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(run.get(), 102);
  EXPECT_EQ(engine->state.load(), kRemoved);
  EXPECT_EQ(kit_->starts.load(), 0);
}

// A progress call that comes after the stage moved on never moves the state back.
TEST_F(EngineRules, LateProgressKeepsTheState) {
  auto engine = MakeEngine();
  engine->total_size = 100;
  for (int32_t s : {kDownloadComplete, kBeginInstall, kFinish, kError, kRemoved}) {
    engine->state = s;
    engine->OnDownloadProgress(50, 100, 1);
    EXPECT_EQ(engine->state.load(), s);
  }
  engine->state = kDownloadInit;
  engine->OnDownloadProgress(50, 100, 1);
  EXPECT_EQ(engine->state.load(), kDownloading);
}

// Unknown sizes give percent 0, never NaN or infinity, and no percent leaves 0..100.
TEST_F(EngineRules, PercentWithZeroTotalsAndClamping) {
  auto engine = MakeEngine();
  script_.hold = true;
  engine->SetDownloadKitFactory([this] { return std::make_unique<FakeKit>(&script_); });
  engine->state = kDownloading;
  engine->total_size = 0;
  // Two calls more than 500 ms apart make sure one is reported whatever came before.
  for (int i = 0; i < 2; ++i) {
    engine->OnDownloadProgress(50, 0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  engine->OnDownloadProgress(50, 0, 1);
  engine->total_size = 10;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  engine->OnDownloadProgress(400, 10, 1);  // more than the package: clamped
  const auto states = RecordingFrontEnd::Instance()->States();
  ASSERT_GE(states.size(), 2u);
  for (const auto& s : states) {
    ASSERT_TRUE(s.percent);
    EXPECT_TRUE(*s.percent >= 0 && *s.percent <= 100) << *s.percent;
  }
  EXPECT_EQ(*states.front().percent, 0.0);
  EXPECT_EQ(*states.back().percent, 100.0);

  for (auto [percent, text] : std::vector<std::pair<float, std::string>>{
           {0.f, ""}, {42.5f, "42.500000"}, {100.f, "100.000000"}, {100.f / 3, "33.333332"},
           {std::nanf(""), ""}, {-3.f, ""}, {150.f, "100.000000"}}) {
    EXPECT_EQ(BuildInstallProgressMsg("active", false, "", "x", percent, "", "").percent, text) << percent;
  }
}

// The kit failing and the single-connection fallback succeeding: the run goes on clean.
TEST_F(EngineRules, FallbackDownloadRecovers) {
  const std::string bytes = kestrio::test::RandomBytes(100000, 5);
  api_.AddFile("/pkg/A.7z", bytes);
  script_.result = download::kSliceDownloadFailed;
  auto engine = CachedRun({Listed("A", bytes)});
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(g_config->error_code, 0);
  EXPECT_EQ(g_config->detail_code_0, 0);
  EXPECT_EQ(kestrio::test::ReadFile(PackageFile("A")), bytes);
  EXPECT_TRUE(HasLine(LogLines(), "curl download error, code: 28"));
}

// Only a package whose MD5 matched counts as present: anything else at its name is replaced.
TEST_F(EngineRules, UnverifiedPackageIsDownloadedAgain) {
  script_.bytes = "the real package";
  auto engine = CachedRun({Listed("A", script_.bytes)});
  ASSERT_TRUE(engine->RequestCompInfo() == false);  // state 0: no list yet
  engine->state = kDownloadInit;
  ASSERT_TRUE(engine->RequestCompInfo());
  kestrio::test::WriteFile(PackageFile("A"), "something else");  // arrived after the cache check
  EXPECT_TRUE(engine->Download());
  EXPECT_EQ(kit_->starts.load(), 1);
  EXPECT_EQ(kestrio::test::ReadFile(PackageFile("A")), script_.bytes);
}

// Packages already there with their MD5 in either case: no kit, states 2 then 4.
TEST_F(EngineRules, AllPackagesPresent) {
  data::Component a = Listed("A", "aaa"), b = Listed("B", "bbb");
  for (char& ch : b.md5) ch = static_cast<char>(std::tolower(ch));
  kestrio::test::WriteFile(PackageFile("A"), "aaa");
  kestrio::test::WriteFile(PackageFile("B"), "bbb");
  auto engine = CachedRun({a, b});
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(engine->downloader, nullptr);
  EXPECT_EQ(StateOrder(RecordingFrontEnd::Instance()->States()), (std::vector<int32_t>{1, 8}));
}

// A front end that is gone is not called; the states and reports still happen.
TEST_F(EngineRules, FrontEndGone) {
  g_config->install_action = 2;
  auto front_end = std::make_shared<RecordingFrontEnd>();
  auto engine = std::make_shared<Install>(front_end);
  front_end.reset();
  EXPECT_EQ(engine->Run(), 1);  // install only, without a cached list
  EXPECT_EQ(engine->state.load(), kError);
  EXPECT_EQ(InstallStateRows().at("com.example.app")["status"], "InstallError");
}

// A download the kit calls good whose file never appears: error 9 with the file's name.
TEST_F(EngineRules, DownloadedFileMissing) {
  script_.write = false;
  auto engine = CachedRun({Listed("A", "aaa")});
  EXPECT_EQ(engine->Run(), 9);
  EXPECT_EQ(g_config->error_message, "A.7z");
  EXPECT_EQ(engine->state.load(), kError);
}

// The records written after the components: the client type rule, the experiment id, the
// auto-start switches.
TEST_F(EngineRules, PostInstallRecords) {
  struct Case {
    int32_t client_type;
    std::vector<int32_t> types;
    int32_t auto_start;
    std::optional<uint64_t> want_client_type;
    uint64_t want_switch;
  };
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  for (const Case& c : std::vector<Case>{{-1, {1, 2, 3}, 5, 0, 1}, {-1, {1, 4}, 1, 1, 1}, {-1, {1, 2}, 0, 1, 0},
                                         {0, {1, 2, 3}, 1, std::nullopt, 1}}) {
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, key);
    utils::RegDeleteTree(HKEY_CURRENT_USER, key);
    g_config->client_type = c.client_type;
    g_config->auto_start_market = c.auto_start;
    g_config->exp_id = "";
    auto engine = MakeEngine();
    for (int32_t t : c.types) {
      data::Component comp;
      comp.type = t;
      engine->components.push_back(comp);
    }
    EXPECT_TRUE(engine->SetPostRegistry());
    engine->SetAutoStartSwitches();
    EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ClientType"), c.want_client_type);
    EXPECT_EQ(utils::RegReadQword(HKEY_CURRENT_USER, key, u"ClientType"), c.want_client_type);
    EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"ExperimentId", u"absent"), u"");
    for (const char16_t* name : {u"KestrioAutoStartSwitch", u"AppStoreAutoStartSwitch"})
      EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key + u"\\Settings\\KestrioStore", name), c.want_switch);
  }
}

TEST(EngineFilter, KeepsWhatTheKeyAllows) {
  struct Case {
    int32_t engine_type, client_type;
    std::vector<int32_t> kept;
  };
  for (const Case& c : std::vector<Case>{{1, -1, {1, 2, 3}}, {0, 4, {1, 4}}, {2, -1, {1, 4}}, {0, -1, {1}},
                                         {1, 4, {1, 2, 3, 4}}}) {
    std::vector<data::Component> list;
    for (int32_t t : {0, 1, 2, 3, 4, 5, 6, 7}) {
      data::Component comp;
      comp.type = t;
      list.push_back(comp);
    }
    FilterComponents(list, static_cast<uint64_t>(static_cast<uint32_t>(c.engine_type)) << 32 |
                               static_cast<uint32_t>(c.client_type));
    std::vector<int32_t> kept;
    for (const auto& comp : list) kept.push_back(comp.type);
    EXPECT_EQ(kept, c.kept) << c.engine_type << "/" << c.client_type;
  }
}

// The three IPC payload handlers.
class IpcHandlers : public EngineTest {};

TEST_F(IpcHandlers, ReadingRules) {
  auto front_end = std::make_shared<RecordingFrontEnd>();
  g_config->sdk_product = "abc";
  EXPECT_TRUE(install_ipc::OnAppStatePacket(
      front_end.get(), json{{"app_id", "a"}, {"state", "s"}, {"progress", "1"}, {"is_installing_engine", true}}));
  EXPECT_FALSE(install_ipc::OnAppStatePacket(
      front_end.get(), json{{"app_id", "a"}, {"state", "s"}, {"progress", 1}, {"is_installing_engine", true}}));
  EXPECT_TRUE(install_ipc::OnInstallCtrlPacket(front_end.get(), json{{"code", 1.9}}));
  EXPECT_FALSE(install_ipc::OnInstallCtrlPacket(front_end.get(), json{{"code", "1"}}));
  EXPECT_FALSE(install_ipc::OnInstallCtrlPacket(front_end.get(), json{{"code", 1e300}}));
  for (const json& q : {json(nullptr), json{{"channel_id", 5}}, json("bad"), json{{"channel_id", 2000}}})
    EXPECT_EQ(install_ipc::OnQueryStopDownload(front_end.get(), q), json(nullptr));
  const auto ctrls = front_end->Ctrls();
  ASSERT_EQ(ctrls.size(), 2u);
  EXPECT_EQ(ctrls[0].code, 1);
  EXPECT_EQ(ctrls[1].code, 2);
  EXPECT_EQ(ctrls[1].app_id, "com.example.app");
  EXPECT_EQ(ctrls[1].source, "abc");
  const auto lines = LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Json parse error, please check InstallerAppInstallState, ", 0) == 0;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Json parse error, please check InstallCtrl, ", 0) == 0;
  }));
}

TEST_F(IpcHandlers, PublishedMessage) {
  const InstallProgressMsg m = BuildInstallProgressMsg("INIT", true, "abc", "com.x", 0, "", "");
  EXPECT_EQ(json(m).dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"gameType":0,)"
            R"("installing_market":true,"notify_source":2,"percent":"","pkgname":"com.dudivizu.install.abc",)"
            R"("source":"abc","status":"INIT","totalLength":""})");
  EXPECT_EQ(BuildInstallProgressMsg("INIT", false, "abc", "com.x", 0, "", "").pkgname, "com.x");
  // Two reports for one package leave one row, holding the second.
  NotifyInstallState(BuildInstallProgressMsg("INIT", false, "", "com.x", 0, "", ""));
  NotifyInstallState(BuildInstallProgressMsg("active", false, "", "com.x", 10, "1", "10"));
  const auto rows = InstallStateRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("com.x")["status"], "active");
  EXPECT_EQ(rows.at("com.x")["percent"], "10.000000");
}

}  // namespace
}  // namespace engine_test
