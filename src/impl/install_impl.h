#pragma once
// The contract between the install engine and its front ends: the status record and the engine
// states, the front end as the engine sees it (IInstallNotify, with the IPC handlers it
// registers), and the engine base InstallImpl with its state, control word, state-reporting steps,
// failure exit and the install-stage steps shared by every engine.
//
// Threads: the install-task thread runs Run and every step; the download kit's progress thread
// may set state 3 and notify; front-end and IPC handler threads call Stop, Pause and Resume.
// `state` is atomic; final states are stored under state_mutex with a broadcast, so
// WaitFinalState cannot miss one. `control` is read and written only under control_mutex. The
// two locks are never held together.
//
// Ownership: the front end is held only weakly; a gone front end is simply not notified.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "impl/install_interface.h"
#include "tool/client_update_fetcher.h"

enum InstallState : int32_t {
  kStart = 1,
  kDownloadInit = 2,
  kDownloading = 3,
  kDownloadComplete = 4,
  kBeginInstall = 5,
  kInstalling = 6,
  kInstalled = 7,
  kFinish = 8,
  kError = 100,
  kRemoved = 101,
};

enum InstallControl : int32_t {
  kRun = 0,
  kPause = 1,
  kStop = 2,
};

// What the engine hands to IInstallNotify::NotifyState. The optional fields are set only for
// the states that carry them (component_type and percent: 3 and 6; component_count: 6).
struct InstallStatus {
  int32_t state = 0;
  std::optional<int32_t> component_type;
  std::optional<double> percent;  // 0 to 100
  std::optional<int64_t> component_count;
};

bool IsFinalState(int32_t state);

// The front end as the engine sees it. Every front end's constructor calls InitIpc once.
class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  // A state of the engine, on the install-task thread (state 3 also on the kit's progress thread).
  virtual void NotifyState(const InstallStatus& status) = 0;
  // An app state from the store client, on the IPC handler thread of its packet.
  virtual void NotifyAppState(const InstallerAppInstallState& state) = 0;
  // The front end's own handling, on its own thread.
  virtual void OnState(const InstallStatus& status) = 0;
  virtual void OnAppState(const InstallerAppInstallState& state) = 0;
  // A pause, resume or stop request, on IPC handler threads; the front end decides whether it
  // applies.
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;

 protected:
  // Registers the handlers for message 50001, message 50002 and, in a download-only run, query
  // 50001 with the process's IPC manager. The handlers keep a plain pointer to this object, which
  // outlives the IPC receiver.
  void InitIpc();
};

// The three IPC handlers InitIpc registers, exposed for the tests of their reading rules.
namespace install_ipc {
bool OnAppStatePacket(IInstallNotify* notify, const nlohmann::json& data);
bool OnInstallCtrlPacket(IInstallNotify* notify, const nlohmann::json& data);
// Always answers JSON null.
nlohmann::json OnQueryStopDownload(IInstallNotify* notify, const nlohmann::json& data);
}  // namespace install_ipc

class InstallImpl {
 public:
  explicit InstallImpl(const std::shared_ptr<IInstallNotify>& notify);
  virtual ~InstallImpl() = default;
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  virtual int32_t Run() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  // With state_mutex held through `lock`, waits until the state is final or the deadline passed;
  // true when it is final.
  bool WaitFinalState(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  bool IsFinalState() const;

  // The state-reporting steps.
  void Start();
  void Finish();
  void ReportError();
  void ReportRemoved();
  void BeginInstall();
  void ReportInstalling(size_t index, int32_t type);
  void ReportInstalled();

  // The common failure exit: logs the reason, deletes the product key in both hives, sets the
  // duration and reports state 101 (error_code 102) or 100. Returns error_code.
  int32_t BadExit(const std::string& reason);

  // True when every path holds an entry, within about 5 s; otherwise error 9 with the first
  // missing file's name.
  bool WaitForFileLanded(const std::vector<std::u16string>& paths);

  // Install stage steps.
  bool ReleaseUnzipTool();
  bool InstallComps();
  bool UnzipComponent(const data::Component& component, const std::u16string& folder);
  bool CheckEngineFiles(const data::Component& component, const std::u16string& folder);
  bool ExecuteSetup(const std::u16string& folder);

  // Registry records of the installation.
  bool SetPreRegistry();
  bool SetPostRegistry();
  void RegisterUninstallAndProtocol();
  void SetAutoStartSwitches();

  std::atomic<int32_t> state{0};
  int32_t control = kRun;
  std::mutex control_mutex;
  std::condition_variable control_cv;
  std::mutex state_mutex;
  std::condition_variable state_cv;
  std::vector<data::Component> components;
  std::weak_ptr<IInstallNotify> notify;
  std::u16string unzip_tool_path;

 protected:
  // Locks the front end and, when it is alive, hands it the status.
  void Notify(const InstallStatus& status);
  void Notify(int32_t state_only);
  // Publishes a status word with the configured product, app id and download-only flag.
  void ReportStatus(const std::string& status, float percent = 0, const std::string& completed = {},
                    const std::string& total = {});
  // Stores a final state under state_mutex and wakes the waiters.
  void SetFinalState(int32_t final_state);

  // The package of a component: <download_directory>\<name>.7z.
  static std::u16string PackagePath(const data::Component& component);
  // The component folder: <data_dir>\Component\<name>.
  static std::u16string ComponentFolder(const data::Component& component);

  // Set once the download stage has checked the MD5 of every package in this run; an install
  // stage without it checks each package before extracting it.
  bool packages_verified_ = false;
};

// Whether an entry (file, folder or link) exists at a Windows-form path.
bool EntryExists(const std::u16string& path);

// Two MD5 texts compared with ASCII letter case ignored.
bool SameMd5(std::string_view a, std::string_view b);
