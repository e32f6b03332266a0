#pragma once
// The install engine: one Install serves one run of the install-task thread (Install::Run), which
// runs the download stage (component list, package cache, segmented download with a
// single-connection fallback, MD5 check) and the install stage (extraction, setup programs,
// registry records) as `install_action` asks.
//
// Threads and locks as InstallImpl. The kit object is made under control_mutex on the task
// thread and lives until the Install is destroyed, so Stop, Pause and Resume may reach it from
// any thread. finished_size and total_size change only on the task thread while no progress
// callback can run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/sqlite/oem_table.h"
#include "impl/download_kit.h"
#include "impl/install_impl.h"

class Install : public InstallImpl {
 public:
  explicit Install(const std::shared_ptr<IInstallNotify>& notify);
  ~Install() override;

  int32_t Run() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  // The factory of the kit object (the segmented downloader unless a test sets another); must be
  // set before Run.
  void SetDownloadKitFactory(DownloadKitFactory factory) { kit_factory_ = std::move(factory); }

  // Download stage.
  int32_t DownloadStage();
  bool RequestCompInfo();
  std::optional<ClientUpdateInfo> GetClientUpdateInfo();
  bool CheckComponentCache();
  bool Download();
  bool DoDownload(const std::u16string& path, const data::Component& component);
  void HandleDownloadProgress(int64_t total, int64_t downloaded);
  void OnDownloadProgress(double percent, uint64_t size, int32_t type);
  void ReportDownloadInit();
  void ReportDownloadComplete();
  void StopDownloader();

  // Install stage.
  int32_t InstallStage();

  uint64_t total_size = 0;
  uint64_t finished_size = 0;
  bool from_cache = false;
  std::atomic<bool> report_paused{false};
  oem::OemTable oem_table;
  std::unique_ptr<DownloadKit> downloader;

 private:
  // The kit object, when made (read under control_mutex; valid until destruction).
  DownloadKit* Kit();

  DownloadKitFactory kit_factory_;
  // Packages whose MD5 the cache check found right in this run.
  std::unordered_set<std::string> cache_verified_;
  // The package in work, for the kit's progress thread.
  std::atomic<uint64_t> current_size_{0};
  std::atomic<int32_t> current_type_{0};
};

// Removes in place the components that the filter key (engine_type << 32 | client_type, both as
// 32-bit values) excludes; keeps the order of the others.
void FilterComponents(std::vector<data::Component>& components, uint64_t key);
