#include "impl/install_impl.h"

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_manager.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils.h"
#include "global_config.h"
#include "impl/install_state_report.h"
#include "platform/archive/archive.h"
#include "platform/sysroot/sysroot.h"
#include "toast/system_toast.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kAppStateMsgId = 50001;
constexpr int32_t kInstallCtrlMsgId = 50002;
constexpr int kArchiveResourceId = 103;
constexpr int kUnzipAttempts = 3;
// Counts the checks that are followed by a one-second sleep; WaitForFileLanded makes one more
// after the last sleep.
constexpr int kLandedChecks = 5;

// Now on the system clock in 100 ns units, as install times are kept.
int64_t Now100ns() {
  // One second is 1,000,000,000 ns and so 10,000,000 units; the division drops anything below 100
  // ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// Accepts both separators, so "a\b/c.7z" gives "c.7z". A path without a separator comes back
// whole, and one that ends in a separator gives an empty name.
std::u16string FileNamePart(std::u16string_view path) {
  const size_t slash = path.find_last_of(u"\\/");
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// SetPreRegistry and SetPostRegistry write under this key and BadExit deletes it, so all three
// must keep using the same one.
std::u16string ProductKey() { return PathsConfig::Instance().RegKey(ComponentType::kOther); }

}  // namespace

bool IsFinalState(int32_t state) { return state == kFinish || state == kError || state == kRemoved; }

bool EntryExists(const std::u16string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as an entry.
  // An entry whose status cannot be read counts as missing.
  return fs::symlink_status(sysroot::ToNative(path), ec).type() != fs::file_type::not_found && !ec;
}

bool SameMd5(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale as tolower would.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- IPC handlers ---------------------------------------------------------------------------

namespace install_ipc {

// Parses into a local record first, so a malformed packet is logged and never reaches the front
// end. The try covers only the parse; an exception from the front end itself passes through.
bool OnAppStatePacket(IInstallNotify* notify, const nlohmann::json& data) {
  InstallerAppInstallState state;
  try {
    data.get_to(state);
  } catch (const std::exception& e) {
    KLOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
  notify->NotifyAppState(state);
  return true;
}

bool OnInstallCtrlPacket(IInstallNotify* notify, const nlohmann::json& data) {
  InstallCtrl ctrl;
  try {
    data.get_to(ctrl);
  } catch (const std::exception& e) {
    KLOG("Json parse error, please check InstallCtrl, {}", e.what());
    return false;
  }
  notify->OnUserInstallCtrl(ctrl);
  return true;
}

nlohmann::json OnQueryStopDownload(IInstallNotify* notify, const nlohmann::json& data) {
  QueryStopDownload query;
  try {
    data.get_to(query);
  } catch (const std::exception&) {
    return nullptr;
  }
  // Only a query that names this process's own channel stops the download. The request is then
  // built as an ordinary stop control, so the front end handles it on the same path as message
  // 50002.
  if (query.channel_id == g_config->channel_id) {
    InstallCtrl ctrl;
    ctrl.code = kStop;
    ctrl.app_id = g_config->app_id.value_or("");
    ctrl.source = g_config->sdk_product;
    notify->OnUserInstallCtrl(ctrl);
  }
  return nullptr;
}

}  // namespace install_ipc

// The lambdas capture this, so the object must stay alive for as long as the handlers can be
// called.
void IInstallNotify::InitIpc() {
  ipc::IpcManager& manager = ipc::IpcManager::Instance();
  manager.msg_handler()->Register(kAppStateMsgId, [this](const ipc::IpcPacketPtr& packet) {
    return install_ipc::OnAppStatePacket(this, packet->data);
  });
  manager.msg_handler()->Register(kInstallCtrlMsgId, [this](const ipc::IpcPacketPtr& packet) {
    return install_ipc::OnInstallCtrlPacket(this, packet->data);
  });
  // Other runs register no answer to the stop query, since it concerns a download-only run.
  if (g_config->install_action == 1) {
    manager.query_responser()->Register(ipc::QueryId::StopDownload, [this](const nlohmann::json& data) {
      return install_ipc::OnQueryStopDownload(this, data);
    });
  }
}

// ---- Engine base ----------------------------------------------------------------------------

InstallImpl::InstallImpl(const std::shared_ptr<IInstallNotify>& notify_ref) : notify(notify_ref) {
  // Only works out the path here; the file exists after ReleaseUnzipTool has written it.
  unzip_tool_path =
      sysroot::Join(PathsConfig::Instance().TempSubDir(TempDirKind::kInstallResources), u"7za.dll");
}

// The caller's lock must be on state_mutex, the mutex under which SetFinalState stores. The
// predicate is tested before the first wait, so a state that is already final returns at once, and
// again at the deadline, so a late change still counts.
bool InstallImpl::WaitFinalState(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  return state_cv.wait_until(lock, deadline, [this] { return IsFinalState(); });
}

// The leading :: selects the free function, which the member of the same name would otherwise
// hide.
bool InstallImpl::IsFinalState() const { return ::IsFinalState(state.load()); }

void InstallImpl::Notify(const InstallStatus& status) {
  // The locked pointer keeps the front end alive until NotifyState returns, even if its last other
  // owner lets go meanwhile.
  if (auto front_end = notify.lock()) front_end->NotifyState(status);
}

void InstallImpl::Notify(int32_t state_only) {
  InstallStatus status;
  status.state = state_only;
  Notify(status);
}

void InstallImpl::ReportStatus(const std::string& status, float percent, const std::string& completed,
                               const std::string& total) {
  ReportInstallState(status, g_config->install_action == 1, g_config->sdk_product, g_config->app_id.value_or(""),
                     percent, completed, total);
}

void InstallImpl::SetFinalState(int32_t final_state) {
  // Storing without the lock could fall between a waiter's test of the state and its sleep, and
  // the broadcast would then wake nobody.
  std::lock_guard<std::mutex> lock(state_mutex);
  state = final_state;
  state_cv.notify_all();
}

void InstallImpl::Start() {
  state = kStart;
  // The base for the duration that Finish and BadExit compute, in the same 100 ns units.
  g_config->install_start_time = Now100ns();
  if (g_config->show_install_tips) {
    ShowToast(utils::Utf8ToWide(fmt::format("{}开始下载", "ZanthemPindora")),
                     utils::Utf8ToWide(fmt::format("{}将为您在电脑上启动手机软件，请稍候", "ZanthemPindora")));
  }
  Notify(kStart);
}

void InstallImpl::Finish() {
  // Set before the final state, because SetFinalState may wake a waiter that reads the duration
  // straight away.
  g_config->duration = Now100ns() - g_config->install_start_time;
  SetFinalState(kFinish);
  Notify(kFinish);
}

void InstallImpl::ReportError() {
  // The word depends on how far the run got, so it must be chosen before SetFinalState overwrites
  // the state with 100. A failure in state 3 publishes "error", one in state 6 "InstallError".
  ReportStatus(state.load() < kBeginInstall ? "error" : "InstallError");
  SetFinalState(kError);
  Notify(kError);
}

void InstallImpl::ReportRemoved() {
  ReportStatus("removed");
  SetFinalState(kRemoved);
  Notify(kRemoved);
}

void InstallImpl::BeginInstall() {
  // From this state on, ReportError publishes the install-stage word instead of the download one.
  state = kBeginInstall;
  ReportStatus("BeginInstall");
  Notify(kBeginInstall);
}

void InstallImpl::ReportInstalling(size_t index, int32_t type) {
  state = kInstalling;
  ReportStatus("Installing");
  const double count = static_cast<double>(components.size());
  InstallStatus status;
  status.state = kInstalling;
  status.component_type = type;
  // Counts the component now being started as done: with 2 components, index 0 gives 50 and index
  // 1 gives 100. An empty list gives 0 instead of a division by zero.
  status.percent = count > 0 ? std::min(100.0, static_cast<double>(index + 1) / count * 100) : 0;
  status.component_count = static_cast<int64_t>(components.size());
  Notify(status);
}

void InstallImpl::ReportInstalled() {
  state = kInstalled;
  ReportStatus("Installed");
  Notify(kInstalled);
}

// The registry is cleared and the duration set before the state becomes final, so whoever
// WaitFinalState wakes finds both done. Deleting the whole product key also takes back what
// SetPreRegistry wrote. The caller must have set error_code already, as it selects the final state
// and is the return value.
int32_t InstallImpl::BadExit(const std::string& reason) {
  KLOG("{}", reason);
  const std::u16string key = ProductKey();
  utils::RegDeleteTree(HKEY_LOCAL_MACHINE, key);
  utils::RegDeleteTree(HKEY_CURRENT_USER, key);
  g_config->duration = Now100ns() - g_config->install_start_time;
  if (g_config->error_code == 102) {
    ReportRemoved();
  } else {
    ReportError();
  }
  return g_config->error_code;
}

bool InstallImpl::WaitForFileLanded(const std::vector<std::u16string>& paths) {
  auto all_there = [&] {
    for (const auto& p : paths)
      if (!EntryExists(p)) return false;
    return true;
  };
  for (int i = 0; i < kLandedChecks; ++i) {
    if (all_there()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Gives files that landed during the last sleep one more chance; the whole wait is thus at most
  // five sleeps of one second.
  if (all_there()) return true;
  for (const auto& p : paths) {
    if (EntryExists(p)) continue;
    g_config->error_code = 9;
    g_config->error_message = utils::WideToUtf8(FileNamePart(p));
    KLOG("file not found, {}", utils::WideToUtf8(p));
    break;
  }
  return false;
}

std::u16string InstallImpl::PackagePath(const data::Component& component) {
  return sysroot::Join(g_config->download_directory, utils::Utf8ToWide(component.name) + u".7z");
}

std::u16string InstallImpl::ComponentFolder(const data::Component& component) {
  return sysroot::Join(sysroot::Join(g_config->data_dir, u"Component"), utils::Utf8ToWide(component.name));
}

// ---- Install stage steps --------------------------------------------------------------------

bool InstallImpl::ReleaseUnzipTool() {
  // A code of 0 means the resource was written; any other value is kept as the detail of error 8.
  // The wait that follows can still fail with error 9 if the file does not appear.
  const uint32_t code =
      utils::ExtractResource(resources::SelfModule(), kArchiveResourceId, unzip_tool_path, u"CUSTOM");
  if (code != 0) {
    const std::string name = utils::WideToUtf8(FileNamePart(unzip_tool_path));
    KLOG("ReleaseRC false, file path: {}, native code: {}", name, code);
    g_config->error_code = 8;
    g_config->detail_code_0 = static_cast<int32_t>(code);
    g_config->error_message = name;
    return false;
  }
  return WaitForFileLanded({unzip_tool_path});
}

// Works through the components in list order and stops at the first failure, without undoing the
// ones before it. current_component is cleared only when all succeed, so after a failure it still
// names the component that failed.
bool InstallImpl::InstallComps() {
  for (size_t i = 0; i < components.size(); ++i) {
    const data::Component& component = components[i];
    g_config->current_component = component.name;
    const std::u16string folder = ComponentFolder(component);
    ReportInstalling(i, component.type);
    KLOG("start install {}", component.name);

    // A package is extracted and its setup run only after its MD5 matched in this run.
    if (!packages_verified_) {
      const std::u16string package = PackagePath(component);
      const std::string local_md5 = utils::FileMd5(package);
      if (!SameMd5(local_md5, component.md5)) {
        KLOG("compare md5 fail, local md5 {}, expect md5 {}", local_md5, component.md5);
        g_config->error_code = 7;
        // Tells the two causes of a mismatch apart: 1 when the package is there but its content
        // differs, 0 when it is missing.
        g_config->detail_code_0 = EntryExists(package) ? 1 : 0;
        g_config->error_message = component.url;
        g_config->error_message_1 = local_md5;
        return false;
      }
    }

    if (!UnzipComponent(component, folder)) return false;
    KLOG("extract file success");
    if (!CheckEngineFiles(component, folder) || !ExecuteSetup(folder)) return false;
    KLOG("execute setup success");
    // Reached only after the setup succeeded, so a component that failed keeps its package. A
    // package that cannot be deleted does not fail the installation.
    if (g_config->install_ui == 1) {
      std::error_code ec;
      fs::remove(sysroot::ToNative(PackagePath(component)), ec);
    }
    KLOG("install success {}", component.name);
  }
  g_config->current_component.clear();
  return true;
}

// Tries up to three times with no pause between, each time from an emptied target folder so that
// files of a broken attempt do not mix with the new ones. Loading the library is inside the try,
// so a load failure is retried like an extraction failure.
bool InstallImpl::UnzipComponent(const data::Component& component, const std::u16string& folder) {
  const std::string package = sysroot::ToNative(PackagePath(component)).string();
  const std::string target = sysroot::ToNative(folder).string();
  bool failed_before = false;
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    std::error_code ec;
    fs::remove_all(target, ec);  // a folder left by an earlier run; errors ignored
    try {
      const archive::ArchiveKit kit = archive::ArchiveKit::Load(sysroot::ToNative(unzip_tool_path).string());
      kit.Extract7z(package, target);
      // Takes back the error of an earlier attempt. If the first try fails with 5 and the second
      // succeeds, error_code is 0 again and does not show up as the cause of a later failure.
      if (failed_before) {
        g_config->error_code = 0;
        g_config->detail_code_0 = 0;
      }
      return true;
    } catch (const archive::ArchiveError& e) {
      g_config->error_code = 5;
      g_config->detail_code_0 = static_cast<int32_t>(e.code);
      KLOG("extract file fail, error code: {}, error message: {}", e.code, e.what());
    } catch (const std::exception& e) {
      g_config->error_code = 5;
      // Failures that carry no archive code are marked with -1.
      g_config->detail_code_0 = -1;
      KLOG("extract file fail, error code: {}, error message: {}", -1, e.what());
    }
    failed_before = true;
  }
  return false;
}

bool InstallImpl::CheckEngineFiles(const data::Component& component, const std::u16string& folder) {
  // Only the store component has these files to wait for; any other type passes without a check.
  if (component.type != static_cast<int32_t>(ComponentType::kStore)) return true;
  return WaitForFileLanded({sysroot::Join(folder, u"KestrioLauncher.exe"), sysroot::Join(folder, u"Uninstall.exe"),
                            sysroot::Join(folder, u"resources\\icon\\apk.ico")});
}

bool InstallImpl::ExecuteSetup(const std::u16string& folder) {
  utils::OptionMap options{{"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (g_config->create_service.value_or(1) == 0) options["no-create-service"] = "";
  const std::u16string command_line = utils::BuildCommandLine(options);
  const uint32_t result = utils::RunTiedAndWait(sysroot::Join(folder, u"Setup.exe"), command_line, u"");
  if (result != 0) {
    g_config->error_code = 3;
    g_config->detail_code_0 = static_cast<int32_t>(result);
    KLOG("execute setup fail, code: {}", result);
    return false;
  }
  return true;
}

// ---- Registry records -----------------------------------------------------------------------

bool InstallImpl::SetPreRegistry() {
  const std::u16string key = ProductKey();
  // The second value is not written when the first write fails; either failure gives error 4.
  const bool ok = utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"InstallPath", g_config->install_dir) &&
                  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"KestrioData", g_config->data_dir);
  if (!ok) {
    g_config->error_code = 4;
    KLOG("write install folders under {} failed", utils::WideToUtf8(key));
  }
  return ok;
}

bool InstallImpl::SetPostRegistry() {
  const std::u16string key = ProductKey();
  // Unset and -1 both mean that no client type was chosen, so it is derived from the component
  // list. A list with both a box and an image gives 0; a list with only one of them, or neither,
  // gives 1.
  if (g_config->client_type.value_or(-1) == -1) {
    bool has_box = false, has_image = false;
    for (const auto& c : components) {
      has_box |= c.type == static_cast<int32_t>(ComponentType::kBox);
      has_image |= c.type == static_cast<int32_t>(ComponentType::kImage);
    }
    PathsConfig::Instance().SetClientType(has_box && has_image ? 0 : 1);
  }
  // The result is ignored on purpose of control flow: only a failed Version write makes this step
  // fail.
  utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"ExperimentId", utils::Utf8ToWide(g_config->exp_id));
  if (!utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"Version",
                             utils::Utf8ToWide(g_config->kestrio_main_version.value_or("")))) {
    g_config->error_code = 4;
    KLOG("write Version under {} failed", utils::WideToUtf8(key));
    return false;
  }
  return true;
}

// Returns nothing and sets no error code, so nothing here can turn the run into a failure. An
// unset main version is passed on as empty text.
void InstallImpl::RegisterUninstallAndProtocol() {
  const std::u16string app_dir = PathsConfig::Instance().ComponentRootDir(ComponentType::kStore);
  const std::u16string uninstaller = sysroot::Join(app_dir, u"Uninstall.exe");
  const std::u16string version = utils::Utf8ToWide(g_config->kestrio_main_version.value_or(""));
  utils::WriteUninstallEntry(u"Kestrio", uninstaller, u"ZanthemPindora", version,
                             utils::Utf8ToWide("Zanthem科技有限公司"), uninstaller);
  const std::u16string launcher = sysroot::Join(app_dir, u"KestrioLauncher.exe");
  utils::RegisterUrlProtocol(u"Kestrio", u"Kestrio class", launcher);
}

void InstallImpl::SetAutoStartSwitches() {
  // Unset or 0 gives 0 and any other number gives 1, so both switches hold only 0 or 1 and always
  // get the same value.
  const uint64_t on = g_config->auto_start_market.value_or(0) != 0 ? 1 : 0;
  const std::u16string key = PathsConfig::Instance().StoreSettingsKey();
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"KestrioAutoStartSwitch", on);
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"AppStoreAutoStartSwitch", on);
}
