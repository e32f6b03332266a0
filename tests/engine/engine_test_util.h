#pragma once
// Helpers of the engine tests: a fresh system root with the loopback API server, GlobalConfig set
// up for one run and restored afterwards, component packages packed at test time with 7zz from
// staging trees (with the Setup.exe fixture), and a front end that records what the engine tells
// it and obeys control requests the way the real front end does.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc_manager.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/sqlite/sqlite_database.h"
#include "common/utils.h"
#include "global_config.h"
#include "impl/install.h"
#include "platform/sysroot/sysroot.h"
#include "support/api_server.h"
#include "support/package_builder.h"
#include "support/random_bytes.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace engine_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrio::test::ApiServer;
using kestrio::test::TestSysroot;

constexpr int kWaitMs = 60000;  // generous for loaded sanitizer runs; never reached when all is well

// A front end for the engine tests. It lives for the whole process (the IPC manager keeps the
// handlers it registers), and each test points it at its own engine.
class RecordingFrontEnd : public IInstallNotify {
 public:
  static std::shared_ptr<RecordingFrontEnd>& Instance() {
    static auto* front_end = new std::shared_ptr<RecordingFrontEnd>(Make());
    return *front_end;
  }

  void Reset(Install* engine) {
    std::lock_guard<std::mutex> lock(mu_);
    engine_ = engine;
    states_.clear();
    ctrls_.clear();
    app_states_.clear();
  }

  void NotifyState(const InstallStatus& status) override {
    std::lock_guard<std::mutex> lock(mu_);
    states_.push_back(status);
    cv_.notify_all();
  }
  void NotifyAppState(const InstallerAppInstallState& state) override {
    std::lock_guard<std::mutex> lock(mu_);
    app_states_.push_back(state);
    cv_.notify_all();
  }
  void OnState(const InstallStatus&) override {}
  void OnAppState(const InstallerAppInstallState&) override {}
  // As the real front end: only a request for this app and product applies.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override {
    std::lock_guard<std::mutex> lock(mu_);
    ctrls_.push_back(ctrl);
    cv_.notify_all();
    if (!engine_ || ctrl.app_id.value_or("") != g_config->app_id.value_or("") ||
        ctrl.source.value_or("") != g_config->sdk_product)
      return;
    if (ctrl.code == kPause) engine_->Pause();
    if (ctrl.code == kRun) engine_->Resume();
    if (ctrl.code == kStop) engine_->Stop();
  }

  std::vector<InstallStatus> States() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }
  std::vector<InstallCtrl> Ctrls() {
    std::lock_guard<std::mutex> lock(mu_);
    return ctrls_;
  }
  // Waits until a state satisfying pred has been notified.
  template <typename Pred>
  bool WaitState(Pred pred, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::any_of(states_.begin(), states_.end(), pred); });
  }

 private:
  static std::shared_ptr<RecordingFrontEnd> Make() {
    auto f = std::make_shared<RecordingFrontEnd>();
    // Register the query handler too, which only a download-only run has.
    const int32_t action = g_config->install_action;
    g_config->install_action = 1;
    f->InitIpc();
    g_config->install_action = action;
    return f;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Install* engine_ = nullptr;
  std::vector<InstallStatus> states_;
  std::vector<InstallCtrl> ctrls_;
  std::vector<InstallerAppInstallState> app_states_;
};

// A component package made at test time.
struct Package {
  data::Component component;
  fs::path staging;   // the tree that was packed
  std::string bytes;  // the .7z file
};

// The GlobalConfig fields a run reads or writes, saved and restored around a test.
struct SavedConfig {
  InstallConfig config = *g_config;
  bool full_install = g_config->full_install;
  bool show_install_tips = g_config->show_install_tips;
  std::string sdk_product = g_config->sdk_product;
  int32_t install_ui = g_config->install_ui;
  int32_t engine_type = g_config->engine_type;
  int32_t install_action = g_config->install_action;
  std::string exp_id = g_config->exp_id;
  std::u16string download_directory = g_config->download_directory;
  std::u16string install_dir = g_config->install_dir;
  std::u16string data_dir = g_config->data_dir;

  void Restore() const {
    static_cast<InstallConfig&>(*g_config) = config;
    g_config->full_install = full_install;
    g_config->show_install_tips = show_install_tips;
    g_config->sdk_product = sdk_product;
    g_config->install_ui = install_ui;
    g_config->engine_type = engine_type;
    g_config->install_action = install_action;
    g_config->exp_id = exp_id;
    g_config->download_directory = download_directory;
    g_config->install_dir = install_dir;
    g_config->data_dir = data_dir;
    ClearErrors();
  }
  static void ClearErrors() {
    g_config->error_code = 0;
    g_config->detail_code_0 = g_config->detail_code_1 = g_config->detail_code_2 = g_config->detail_code_3 = 0;
    g_config->error_message.clear();
    g_config->error_message_1.clear();
    g_config->error_message_2.clear();
    g_config->current_component.clear();
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    root_.SetMachine("elevated", false);
    api_.Configure(root_);
    PathsConfig::Instance().Init(u"Kestrio");
    SavedConfig::ClearErrors();
    g_config->channel_id = 2000;
    g_config->app_id = "com.example.app";
    g_config->sdk_product = "";
    g_config->install_action = 0;
    g_config->engine_type = 1;
    g_config->client_type = -1;
    g_config->full_install = false;
    g_config->install_ui = 0;
    g_config->create_service = 1;
    g_config->auto_start_market = 1;
    g_config->exp_id = "e42";
    g_config->data_dir = u"C:\\KestrioData";
    g_config->download_directory = u"C:\\KestrioData\\Component";
    g_config->install_dir = u"C:\\Program Files\\Zanthem\\Kestrio";
    Logger::Instance().Init("kestrio_install");
  }
  void TearDown() override {
    Logger::Instance().Uninit();
    RecordingFrontEnd::Instance()->Reset(nullptr);
    ipc::IpcManager::Instance().ResetReceiver(nullptr);
    saved_.Restore();
  }

  // Packs a tree into <name>.7z and serves it at /pkg/<name>.7z. `files` maps relative paths to
  // contents; the Setup.exe fixture is added unless `with_setup` is false; `behaviour` goes into
  // setup_behaviour.txt when not empty.
  Package MakePackage(const std::string& name, int32_t type, std::map<std::string, std::string> files,
                      const std::string& behaviour = "", bool with_setup = true,
                      fs::perms setup_perms = fs::perms(0755)) {
    const kestrio::test::BuiltPackage built = kestrio::test::BuildPackage(
        root_.path(), api_, name, type,
        {.files = std::move(files), .behaviour = behaviour, .with_setup = with_setup, .setup_perms = setup_perms});
    Package p;
    p.staging = built.staging;
    p.bytes = built.bytes;
    p.component.name = name;
    p.component.type = type;
    p.component.size = p.bytes.size();
    p.component.url = built.url;
    p.component.md5 = built.md5;
    p.component.version = built.version;
    return p;
  }

  // The store component with the key files its folder must hold.
  Package MakeStorePackage(const std::string& behaviour = "", bool with_icon = true) {
    std::map<std::string, std::string> files{{"KestrioLauncher.exe", "launcher"},
                                             {"Uninstall.exe", "uninstaller"},
                                             {"KestrioStore.exe", "store"},
                                             {"Kestrio.exe", "engine"}};
    if (with_icon) files["resources/icon/apk.ico"] = "icon";
    return MakePackage("KestrioStore", 1, files, behaviour);
  }

  void ServeList(const std::vector<data::Component>& list, const std::string& version = "5.1.0.100") {
    json reply = {{"code", 0}, {"msg", "ok"},
                  {"data", {{"version", version}, {"exp_id", "e42"}, {"components", json(list)}}}};
    api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, reply.dump()));
  }

  std::shared_ptr<Install> MakeEngine() {
    auto engine = std::make_shared<Install>(RecordingFrontEnd::Instance());
    RecordingFrontEnd::Instance()->Reset(engine.get());
    return engine;
  }

  fs::path Native(std::u16string_view win) const { return sysroot::ToNative(win); }
  fs::path PackageFile(const std::string& name) const {
    return Native(g_config->download_directory + u"\\" + utils::Utf8ToWide(name) + u".7z");
  }
  fs::path ComponentFolder(const std::string& name) const {
    return Native(g_config->data_dir + u"\\Component\\" + utils::Utf8ToWide(name));
  }

  // The rows of install_states.db: package name -> message JSON.
  std::map<std::string, json> InstallStateRows() const {
    std::map<std::string, json> rows;
    const fs::path db = Native(PathsConfig::Instance().DbDir() + u"\\install_states.db");
    if (!fs::exists(db)) return rows;
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT package_name, install_state FROM install_states");
    while (q.executeStep()) rows[q.getColumn(0).getString()] = json::parse(q.getColumn(1).getString());
    return rows;
  }

  // Lines of this test's log that came from a function, without their prefix.
  std::vector<std::string> LogLines() const {
    Logger::Instance().Uninit();
    std::vector<std::string> lines;
    std::stringstream ss(kestrio::test::ReadFile(Native(Logger::Instance().path())));
    for (std::string line; std::getline(ss, line);) {
      const size_t at = line.find("]: ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 3));
    }
    Logger::Instance().Init("kestrio_install");
    return lines;
  }
  static bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  // Every regular file of a tree: relative path -> bytes.
  static std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = kestrio::test::ReadFile(e.path());
    return out;
  }
  static std::vector<std::string> SetupArgv(const fs::path& folder) {
    std::vector<std::string> out;
    std::stringstream ss(kestrio::test::ReadFile(folder / "setup_argv.txt"));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }
  static std::vector<int32_t> StateOrder(const std::vector<InstallStatus>& states) {
    std::vector<int32_t> out;
    for (const auto& s : states)
      if (out.empty() || out.back() != s.state || s.state != kDownloading)
        out.push_back(s.state);
    return out;
  }

  bool RegistryKeyExists(registry::HKEY root, std::u16string_view key) const {
    registry::HKEY h{};
    if (registry::OpenKey(root, key, registry::KEY_READ, &h) != 0) return false;
    registry::CloseKey(h);
    return true;
  }

  kestrio::test::ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  SavedConfig saved_;
};

}  // namespace engine_test
