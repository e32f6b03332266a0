#include "boot/initialize.h"

#include "boot/stop_signals.h"
#include "boot/terminal.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/ipc/ipc_manager.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/text.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probes.h"
#include "global_config.h"
#include "impl/install.h"
#include "platform/probe/probe.h"
#include "platform/resources/resources.h"
#include "platform/ui/ui.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"
#include "platform/sysroot/sysroot.h"
#include "report/report.h"
#include "report/report_layer.h"
#include "tool/crash_handler.h"
#include "tool/firewall_rule.h"
#include "tool/self_update.h"
#include "vispar_sdk/src/report/transport_mgr.h"
#include "vispar_sdk/src/report/vispar_client.h"
#include "wrapper/install_silent.h"
#include "wrapper/install_window.h"
#include "wrapper/sdk_window.h"
#include "wrapper/tiny_message_box.h"
#include "wrapper/ui_report.h"

namespace {

constexpr char kExeName[] = "KestrioInstaller.exe";
constexpr char16_t kFirewallRuleName[] = u"Kestrio Installer";
// Exit code of a run that asks for a window front end this program cannot show.
constexpr int32_t kNoWindowFrontEnd = ui::kExitNoDisplay;

// Whether this run added or repaired the firewall rule, and for which file: only then does
// shutdown remove it, and only while the rule still names that file.
struct FirewallOwnership {
  bool owned = false;
  std::u16string path;
};
FirewallOwnership& Firewall() {
  static auto* f = new FirewallOwnership();
  return *f;
}

// The process command line as one text, as the program was started.
std::string RawCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    std::string arg = all.substr(start, i - start);
    start = i + 1;
    if (!out.empty()) out += ' ';
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
      out += '"';
      for (char c : arg) {
        if (c == '"') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += arg;
    }
  }
  return out;
}

std::u16string SelfPath() { return sysroot::FromNativeW(process::ExecutablePath()); }

// Self-update: true when a newer installer took over.
bool HandedOverToNewInstaller() {
  if (g_config->disable_self_update || !IsNeedSelfUpdate()) return false;
  ui_report::ReportInstallerUpdate(0, true);
  if (Update() && RunNewInstaller()) {
    ui_report::ReportInstallerUpdate(1, true);
    KLOG("self update, exit...");
    return true;
  }
  ui_report::ReportInstallerUpdate(1, false);
  return false;
}

// Another process of ours, other than this one.
bool AnotherInstallerRunning() {
  const int self = static_cast<int>(::getpid());
  for (const auto& p : utils::OpenProcessesByName(utils::Utf8ToWide(kExeName))) {
    if (p.pid() != self) return true;
  }
  return false;
}

void InstallCrashHandler() { feedback::InstallExceptionHandler(); }

// The OpenGL refresh loads a driver and makes contexts (about 100 ms with a software renderer).
// Started early on a thread of its own, it runs while the configuration, the firewall rule and the
// reporting start, and the first environment record (self-update's request) finds it finished or
// waits only for the rest. Without an X display the probe goes through EGL and shares nothing with
// a window, so it starts as soon as the product paths are known. With one, a probe beside a window
// starting up would share the display library's process-wide error handler with it: it starts once
// the configuration says that self-update will wait for it on the main thread before any window
// exists, and otherwise it is left to the first environment record as before.
// Shutdown waits for it: a probe must not be inside the driver while the process exits.
std::thread& EarlyOpenglFetch() {
  static auto* t = new std::thread();
  return *t;
}

void StartEarlyOpenglFetch() {
  if (EarlyOpenglFetch().joinable()) return;
  try {
    EarlyOpenglFetch() = process::StartThread([] { GraphicInfoDetector::Instance().FetchOpenglInfo(); });
  } catch (const std::system_error& e) {
    // The first environment record then does the fetch itself.
    KLOG("opengl fetch thread not started: {}", e.what());
  }
}

bool HasXDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

void JoinEarlyOpenglFetch() {
  if (EarlyOpenglFetch().joinable()) EarlyOpenglFetch().join();
}

// The window kit's failures go to the program's log.
void WindowKitLog(const std::string& line) { KLOG("{}", line); }

// The skin zip (resource 102) goes to the window kit; a missing or empty one is skipped.
void InstallSkinResource() {
  ui::SetLogSink(&WindowKitLog);
  ui::SetResourcePath(sysroot::ToNative(utils::GetModuleDir()).string());
  auto zip = resources::Find(resources::SelfModule(), 102, "ZIPRES");
  if (!zip || zip->empty()) return;
  std::string error;
  if (!ui::SetResourceZip(*zip, &error)) KLOG("skin zip not usable: {}", error);
}

// The front end this run uses: the silent one for install_mode 2, the partner window for
// install_ui 1, else the main window.
std::shared_ptr<InstallWrapper> CreateFrontEnd() {
  if (g_config->install_mode.value_or(0) == 2) return std::make_shared<InstallSilent>();
  // Without a display the window's Exec ends the run with kNoWindowFrontEnd and one log line.
  if (g_config->install_ui == 1) return std::make_shared<SdkWindow>();
  return std::make_shared<InstallWindow>();
}

}  // namespace

// The refused second run of a window front end tells the user, then brings the running
// installer's window back in its normal state.
void ShowAnotherInstallerRunning() {
  TinyMessageBox::Show(0, "quit_install_card", ui_report::kNoneCard, u"下载提示", u"检测到有另一安装进程运行中。",
                       feedback::DefaultNubiGroupCfg(), u"确认", u"");
  if (ui::NativeWindow running = ui::FindWindow("kestrio_install")) ui::ShowWindowNormal(running);
}

void RemoveInstallResourcesTemp() {
  if (AnotherInstallerRunning()) {
    KLOG("install resources kept, another installer is running");
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(sysroot::ToNative(PathsConfig::Instance().TempSubDir(TempDirKind::kInstallResources)), ec);
}

void ReportEnvStatus(const std::string& source) {
  static std::once_flag once;
  static std::string* board_vendor = new std::string();
  std::call_once(once, [] { *board_vendor = env::GetBaseBoardVendor(); });
  ReportEvent("env_status", {{"source", source},
                             {"hyperv_state", std::to_string(env::GetHyperVState())},
                             {"vt_state", probe::VirtFirmwareEnabled() ? "1" : "0"},
                             {"vt_support", std::to_string(env::GetVtSupport())},
                             {"ept_state", probe::SlatSupported() ? "1" : "0"},
                             {"base_board_vendor", *board_vendor}});
}

void EnvStatusThread() { ReportEnvStatus(kExeName); }

bool Initialize() {
  Logger::Instance().Init("kestrio_install");
  KLOG("[cmd]: {}", RawCommandLine());
  PathsConfig::Instance().Init(u"Kestrio");
  const bool x_display = HasXDisplay();
  if (!x_display) StartEarlyOpenglFetch();
  g_config->Init();
  if (x_display && !g_config->disable_self_update) StartEarlyOpenglFetch();

  Firewall().path = SelfPath();
  EnsureFirewallRule(kFirewallRuleName, Firewall().path, &Firewall().owned);

  InitReport();
  if (HandedOverToNewInstaller()) {
    // The newer installer runs now and relies on the rule: leave it.
    Firewall().owned = false;
    return false;
  }

  InstallCrashHandler();
  InstallSkinResource();

  ipc::IpcManager::Instance().Init(g_config->install_action == 1 ? ipc::ClientType::InstallerDownloader
                                                                 : ipc::ClientType::Installer);
  if (IsEngineInstalledCached()) {
    RemoveInstallResourcesTemp();
    return true;
  }
  const std::string mutex_name = g_config->install_action == 1
                                     ? std::string(kExeName) + "-" + std::to_string(g_config->channel_id.value_or(0))
                                     : std::string(kExeName);
  if (!utils::IsAlreadyRunning(mutex_name)) {
    RemoveInstallResourcesTemp();
    return true;
  }
  g_config->error_code = 101;
  KLOG("another installer is running, error_code 101");
  // The rule belongs to the installer that is already running.
  Firewall().owned = false;
  if (g_config->install_mode.value_or(0) != 2) ShowAnotherInstallerRunning();
  ui_report::ReportInstallError();
  return false;
}

void Uninitialize() {
  ipc::IpcManager::Instance().Shutdown();
  if (Firewall().owned) DeleteFirewallRule(kFirewallRuleName, Firewall().path);
  VisparClient::UninitSDK();
  JoinEarlyOpenglFetch();
  Logger::Instance().Uninit();
}

int RunInstaller(bool* handed_over) {
  *handed_over = false;
  stop_signals::Install();
  if (!Initialize()) {
    const auto ending =
        g_config->error_code == 101 ? terminal::Ending::kAnotherInstaller : terminal::Ending::kHandedOver;
    Uninitialize();
    terminal::PrintClosingLine({.exit_code = 0, .ending = ending});
    return 0;
  }
  StoreSvid(VisparClient::VisparDeviceId());
  process::StartThread(EnvStatusThread).detach();

  std::shared_ptr<InstallWrapper> front = CreateFrontEnd();
  if (front) {
    auto engine = std::make_shared<Install>(std::shared_ptr<IInstallNotify>(front, front.get()));
    front->SetEngine(engine);
    engine.reset();
    stop_signals::SetTarget(front);
    if (stop_signals::Requested()) {
      // Stopped before anything started: nothing to undo or report.
      KLOG("stop requested before the run started");
      g_config->error_code = 102;
    } else {
      front->Exec();
    }
    stop_signals::SetTarget(nullptr);
  } else if (stop_signals::Requested()) {
    g_config->error_code = 102;
  }
  Uninitialize();
  const int code = g_config->error_code;
  terminal::PrintClosingLine({.exit_code = code,
                              .ending = IsEngineInstalledCached() ? terminal::Ending::kEngineInstalled
                                                                  : terminal::Ending::kRan,
                              .engine_state = front && front->engine() ? front->engine()->state.load() : 0,
                              .install_action = g_config->install_action});
  if (front && front->task_handed_over()) {
    *handed_over = true;
    // The task thread still holds the engine; the front end must not go with it.
    new std::shared_ptr<InstallWrapper>(std::move(front));
  }
  return code;
}
