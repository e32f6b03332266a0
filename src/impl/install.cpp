#include "impl/install.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/http/http_functions.h"
#include "common/ipc/ipc_manager.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils.h"
#include "global_config.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kStopQueryTimeoutMs = 5000;
// Windows error numbers the download stage reports in place of the fallback's.
constexpr int32_t kErrorDiskFull = 112;           // ERROR_DISK_FULL
constexpr int32_t kErrorRedirectFailed = 12156;   // ERROR_WINHTTP_REDIRECT_FAILED
constexpr int64_t kProgressInterval100ns = 5'000'000;  // 500 ms

// The process holds one libcurl initialisation for its engines.
std::atomic<bool> g_curl_held{false};

// When the last progress report of the process went out (steady clock, 100 ns units); 0 until
// the first progress call.
std::atomic<int64_t> g_last_progress_report{0};

int64_t SteadyNow100ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
             100 +
         1;  // never 0, which means "no report yet"
}

double ClampPercent(double p) {
  // NaN is tested explicitly because ordered comparisons with it are false, and std::min would
  // then pass it on.
  if (std::isnan(p) || p < 0) return 0;
  return std::min(p, 100.0);
}

uint64_t FilterKey() {
  // The casts through uint32_t keep a negative value inside its own half: engine 1 with client -1
  // gives 0x00000001FFFFFFFF, where sign extension would have overwritten the engine bits.
  const uint64_t engine = static_cast<uint32_t>(g_config->engine_type);
  const uint64_t client = static_cast<uint32_t>(g_config->client_type.value_or(-1));
  return engine << 32 | client;
}

}  // namespace

// Undoes FilterKey's packing; a low half of 0xFFFFFFFF becomes -1 again. With engine 1 and client
// -1, types 1, 2 and 3 stay and type 4 goes. Types outside 1 to 4 are always removed.
void FilterComponents(std::vector<data::Component>& list, uint64_t key) {
  const int32_t engine_type = static_cast<int32_t>(key >> 32);
  const int32_t client_type = static_cast<int32_t>(key & 0xffffffffu);
  std::erase_if(list, [&](const data::Component& c) {
    switch (c.type) {
      case 1: return false;
      case 4: return !(client_type == 4 || engine_type == 2);
      case 2:
      case 3: return engine_type != 1;
      default: return true;
    }
  });
}

Install::Install(const std::shared_ptr<IInstallNotify>& notify_ref)
    : InstallImpl(notify_ref), kit_factory_(MakeSegmentedDownloadKit) {
  if (!g_curl_held.exchange(true)) curl_global_init(CURL_GLOBAL_ALL);
  // The kit's failure and retry lines belong in the installer's log.
  static std::once_flag log_sink_once;
  std::call_once(log_sink_once, [] { download::SetLogSink([](const std::string& line) { KLOG("{}", line); }); });
}

Install::~Install() {
  if (g_curl_held.exchange(false)) curl_global_cleanup();
}

DownloadKit* Install::Kit() {
  // The lock covers reading the pointer, not the use of the kit. Callers can use it afterwards
  // because Download fills the pointer only when it is empty and does not replace it.
  std::lock_guard<std::mutex> lock(control_mutex);
  return downloader.get();
}

// ---- Control --------------------------------------------------------------------------------

void Install::Stop() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    // Set before the kit is stopped, so DoDownload sees the stop even when the kit is idle. The
    // notify wakes it if it is waiting out a pause. The block ends before StopDownloader, whose
    // call to Kit takes the same non-recursive mutex.
    control = kStop;
    control_cv.notify_all();
  }
  StopDownloader();
}

void Install::StopDownloader() {
  if (DownloadKit* kit = Kit(); kit && kit->state() != download::State::kStopped) kit->stop();
}

void Install::Pause() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    control = kPause;
  }
  if (DownloadKit* kit = Kit(); kit && kit->state() == download::State::kDownloading) {
    kit->pause();
    // Asks HandleDownloadProgress for one "paused" report; a kit that is not downloading gets
    // neither the pause nor the report here.
    report_paused = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    control = kRun;
    control_cv.notify_all();
  }
  if (DownloadKit* kit = Kit(); kit && kit->state() == download::State::kPaused) kit->resume();
}

// ---- Run ------------------------------------------------------------------------------------

int32_t Install::Run() {
  Start();
  const int32_t action = g_config->install_action;
  // 0 runs both stages, 1 only the download, 2 only the installation. A final state ends the run
  // even when the stage itself returned 0.
  if (action == 0 || action == 1) {
    if (DownloadStage() != 0 || IsFinalState()) return g_config->error_code;
  }
  if (action == 0 || action == 2) {
    if (InstallStage() != 0 || IsFinalState()) return g_config->error_code;
  }
  Finish();
  return 0;
}

// ---- Download stage -------------------------------------------------------------------------

void Install::ReportDownloadInit() {
  state = kDownloadInit;
  ReportStatus("INIT");
}

void Install::ReportDownloadComplete() {
  state = kDownloadComplete;
  ReportStatus("complete");
}

int32_t Install::DownloadStage() {
  // Has to come first: RequestCompInfo picks its source by the state set here.
  ReportDownloadInit();
  if (!RequestCompInfo()) return BadExit("request compinfo fail");
  KLOG("request compinfo success");

  if (g_config->install_action == 0 && !g_config->sdk_product.empty()) {
    QueryStopDownload query{g_config->channel_id};
    ipc::IpcQuerier::Query(ipc::ClientType::InstallerDownloader, ipc::QueryId::StopDownload, query,
                           kStopQueryTimeoutMs, true)
        .wait();
  }

  if (CheckComponentCache() || Download()) {
    packages_verified_ = true;
    KLOG("download success");
    ReportDownloadComplete();
    return 0;
  }
  return BadExit("download fail");
}

bool Install::RequestCompInfo() {
  // In a run with both stages the install stage reuses the list from the download stage. Without a
  // list, state kBeginInstall can use only the stored record, and only with an SDK product;
  // otherwise the request fails.
  if (!components.empty()) return true;
  std::optional<ClientUpdateInfo> info;
  const uint64_t channel = g_config->channel_id.value_or(0);
  if (state == kDownloadInit) {
    info = GetClientUpdateInfo();
  } else if (state == kBeginInstall && !g_config->sdk_product.empty()) {
    info = oem_table.LoadClientUpdateInfo(channel);
    if (info) from_cache = true;
  }
  if (!info) return false;
  g_config->kestrio_main_version = info->version;
  std::vector<data::Component> list = info->components;
  if (!g_config->full_install) FilterComponents(list, FilterKey());
  components = std::move(list);
  total_size = 0;
  // Summed after filtering, so the percentage is measured against the packages this run handles.
  for (const auto& c : components) total_size += c.size;
  return true;
}

std::optional<ClientUpdateInfo> Install::GetClientUpdateInfo() {
  const uint64_t channel = g_config->channel_id.value_or(0);
  std::optional<ClientUpdateInfo> info;
  if (!g_config->sdk_product.empty()) info = oem_table.LoadClientUpdateInfo(channel);
  // The stored record wins over the network. Whichever source answered, an SDK run writes the
  // result back, so an install-only run can load it later.
  if (!info) info = RequestClientUpdateInfo();
  if (!g_config->sdk_product.empty() && info) oem_table.SaveClientUpdateInfo(channel, *info);
  return info;
}

bool Install::CheckComponentCache() {
  bool result = true;
  for (const auto& component : components) {
    const std::u16string path = PackagePath(component);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(sysroot::ToNative(path), ec);
    if (st.type() == fs::file_type::not_found || ec) {
      result = false;
      // Goes on after a miss instead of returning, so each good package is still recorded for
      // Download to skip and each mismatched one is removed.
      continue;
    }
    const std::string md5 = utils::FileMd5(path);
    if (SameMd5(md5, component.md5)) {
      KLOG("{} already download md5 {}", component.name, md5);
      cache_verified_.insert(component.name);
    } else {
      fs::remove_all(sysroot::ToNative(path), ec);
      result = false;
    }
  }
  return result;
}

bool Install::Download() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    if (!downloader) downloader = kit_factory_();
  }
  if (downloader->state() == download::State::kStopped) {
    const unsigned n = std::thread::hardware_concurrency();
    // Between 1 and 100 threads: 8 cores give 8, an unknown count (0) gives 1, 128 cores give 100.
    downloader->setThreadNum(n == 0 ? 1 : static_cast<int>(std::min(n, 100u)));
  }

  utils::CreateDirectories(g_config->download_directory);
  for (const auto& component : components) {
    KLOG("start download {}", component.name);
    // Stays set on the failure returns below, naming the component that failed; it is cleared
    // after the last one succeeds.
    g_config->current_component = component.name;
    const std::u16string path = PackagePath(component);
    if (EntryExists(path)) {
      if (cache_verified_.count(component.name)) {
        // finished_size grows after this report, since OnDownloadProgress adds the current
        // package's share itself; the other order would count it twice.
        OnDownloadProgress(100, component.size, component.type);
        finished_size += component.size;
        continue;
      }
      // Only a package whose MD5 matched counts as present; anything else there is replaced.
      std::error_code ec;
      fs::remove_all(sysroot::ToNative(path), ec);
      if (EntryExists(path)) {
        const std::string local_md5 = utils::FileMd5(path);
        KLOG("cannot remove unverified package {}, local md5 {}", utils::WideToUtf8(path), local_md5);
        g_config->error_code = 7;
        g_config->detail_code_0 = 1;
        g_config->error_message = component.url;
        g_config->error_message_1 = local_md5;
        return false;
      }
    }
    if (!DoDownload(path, component)) return false;
    const std::string local_md5 = utils::FileMd5(path);
    if (!SameMd5(local_md5, component.md5)) {
      KLOG("compare md5 fail, local md5 {}, expect md5 {}", local_md5, component.md5);
      g_config->error_code = 7;
      g_config->detail_code_0 = EntryExists(path) ? 1 : 0;
      g_config->error_message = component.url;
      g_config->error_message_1 = local_md5;
      return false;
    }
    finished_size += component.size;
    KLOG("download success {}", component.name);
  }
  const std::string total = std::to_string(total_size);
  // Sent directly, past the throttle in OnDownloadProgress, which could swallow the last 100
  // percent.
  ReportStatus("active", 100, total, total);
  g_config->current_component.clear();
  return true;
}

bool Install::DoDownload(const std::u16string& path, const data::Component& component) {
  {
    std::unique_lock<std::mutex> lock(control_mutex);
    control_cv.wait(lock, [this] { return control != kPause; });
    if (control == kStop) {
      g_config->error_code = 102;
      return false;
    }
  }

  current_size_ = component.size;
  current_type_ = component.type;
  downloader->setExpectedSize(static_cast<int64_t>(component.size));
  auto result = std::make_shared<std::atomic<int>>(download::kNotClearlyResult);
  std::shared_future<download::Result> done = downloader->start(
      component.url, sysroot::ToNative(path).string(), [result](download::Result r) { *result = r; },
      [this](int64_t total, int64_t downloaded) { HandleDownloadProgress(total, downloaded); }, {});

  // A stop or pause that came after the check above found the kit idle and did not reach it.
  int32_t control_now;
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    control_now = control;
  }
  if (control_now == kStop) {
    downloader->stop();
  } else if (control_now == kPause) {
    downloader->pause();
    report_paused = true;
  }
  done.wait();

  const int kit_result = result->load();
  if (kit_result == download::kCanceled) {
    g_config->error_code = 102;
    return false;
  }
  if (kit_result != download::kSuccessed) {
    g_config->error_code = 2;
    g_config->detail_code_0 = kit_result;
    KLOG("curl download error, code: {}", kit_result);
    // Another installer has been downloading this package all the while: its files are left
    // alone, and a second transfer into the same place would only race it.
    if (kit_result == download::kAlreadyDownloading) return false;
    // No room for the package: the fallback would only fill the disk again.
    const int file_errno = downloader->lastFileErrno();
    if (kit_result == download::kCreateTmpFileFailed &&
        (file_errno == ENOSPC || file_errno == EDQUOT || file_errno == EFBIG)) {
      g_config->detail_code_1 = kErrorDiskFull;
      KLOG("no room for {} ({} bytes), errno {}; no second download", utils::WideToUtf8(path), component.size,
           file_errno);
      return false;
    }
    if (EntryExists(path)) {
      std::error_code ec;
      fs::remove_all(sysroot::ToNative(path), ec);
    }
    const uint64_t size = component.size;
    const int32_t type = component.type;
    HttpResult fallback = WinHttpDownload(
        component.url, path, [this, size, type](double percent) { OnDownloadProgress(percent, size, type); },
        std::nullopt, size);  // no more than the list's size (0: not given, no cap)
    // A redirect that was not followed (to plain http) is no package either.
    const bool redirect = fallback.http_code >= 300 && fallback.http_code < 400;
    if (redirect && fallback.error_code == 0) fallback.error_code = kErrorRedirectFailed;
    if (fallback.http_code < 400 && fallback.error_code == 0) {
      g_config->error_code = 0;
      g_config->detail_code_0 = 0;
    } else {
      g_config->detail_code_1 = fallback.error_code;
      g_config->detail_code_2 = fallback.http_code;
      KLOG("winhttp download error, httpcode {}, errorcode {}", fallback.http_code, fallback.error_code);
      return false;
    }
  }
  return WaitForFileLanded({path});
}

void Install::HandleDownloadProgress(int64_t total, int64_t downloaded) {
  DownloadKit* kit = Kit();
  if (!kit) return;
  const download::State kit_state = kit->state();
  if (kit_state == download::State::kDownloading) {
    const double percent = total > 0 ? static_cast<double>(downloaded) * 100 / static_cast<double>(total) : 0;
    OnDownloadProgress(ClampPercent(percent), current_size_.load(), current_type_.load());
  } else if (kit_state == download::State::kPaused && report_paused.exchange(false)) {
    // The exchange clears the request, so repeated callbacks during one pause report it once.
    ReportStatus("paused");
  }
}

void Install::OnDownloadProgress(double percent, uint64_t size, int32_t type) {
  // Only a run that is still downloading moves to state 3; a late call never moves it back.
  int32_t expected = state.load();
  // On a lost race compare_exchange_weak reloads expected and the check runs again, so a later
  // state set meanwhile is not overwritten.
  do {
    if (expected != kDownloadInit && expected != kDownloading) return;
  } while (!state.compare_exchange_weak(expected, kDownloading));

  const int64_t now = SteadyNow100ns();
  int64_t last = g_last_progress_report.load();
  // Of several threads arriving together one wins the slot; the others reload last, find it fresh
  // and return. On success last still holds the old stamp, which the next check needs.
  do {
    if (last != 0 && now - last < kProgressInterval100ns) return;
  } while (!g_last_progress_report.compare_exchange_weak(last, now));
  if (last == 0) return;  // the first call of the process only sets the time stamp

  // With 100 bytes finished, a 300-byte package at 50 percent and a total of 400, done is 250 and
  // overall is 62.5.
  const double done = ClampPercent(percent) / 100 * static_cast<double>(size) + static_cast<double>(finished_size);
  const double overall = total_size > 0 ? ClampPercent(done / static_cast<double>(total_size) * 100) : 0;
  ReportStatus("active", static_cast<float>(overall), std::to_string(static_cast<uint64_t>(done)),
               std::to_string(total_size));
  InstallStatus status;
  status.state = kDownloading;
  status.component_type = type;
  status.percent = overall;
  Notify(status);
}

// ---- Install stage --------------------------------------------------------------------------

int32_t Install::InstallStage() {
  BeginInstall();
  if (!RequestCompInfo()) return BadExit("request compinfo fail");
  if (!SetPreRegistry()) return BadExit("set pre registery fail");
  KLOG("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (!InstallComps()) return BadExit("install comps fail");
  KLOG("install comps success");
  if (!SetPostRegistry()) return BadExit("set post registery fail");
  KLOG("set post registery success");
  RegisterUninstallAndProtocol();
  SetAutoStartSwitches();
  // Deleted only after the steps that can end the stage early, so a failed installation leaves the
  // stored record for another attempt.
  if (from_cache) oem_table.Delete(oem::OemTable::ClientUpdateInfoKey(g_config->channel_id.value_or(0)));
  MarkOemCounter("pdr");
  ReportInstalled();
  return 0;
}
