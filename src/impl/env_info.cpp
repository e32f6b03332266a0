/*
 * Builds the environment record from machine probes, registry values and the installed component
 * versions. GetEnvInfo fills the machine half once per process, copies it, and lets the call half
 * overwrite the copy with facts read at that moment. The shared machine record is written inside
 * the once-call and only read after it, so concurrent callers need no further lock. The first
 * caller also waits for the graphics detector; later ones repeat just the call half.
 */
#include "impl/env_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/device_identity.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probes.h"
#include "env/vt_driver_probe.h"
#include "global_config.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/device_id/guid_cell.h"
#include "vispar_sdk/src/report/device_id/seq_id_generator.h"

namespace {

const char* CpuVendorText(int32_t code) {
  switch (code) {
    case env::kCpuVendorIntel: return "Intel";
    case env::kCpuVendorAmd: return "AMD";
    case env::kCpuVendorOther: return "Other";
    default: return "Unknown";
  }
}

// Changes only the bytes a to z, so the multi-byte parts of a UTF-8 text pass through intact and
// the result does not depend on the C locale.
std::string AsciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string ComponentVersion(ComponentType type) {
  return utils::WideToUtf8(PathsConfig::Instance().ComponentVersion(type));
}

// Outside Windows 7 the general probe answers. On Windows 7 the driver is asked, and only after
// the support check returned 1; any other answer gives 0 without touching the driver.
int32_t VtStateNow() {
  if (!utils::IsWindows7()) return env::GetVtState();
  if (env::GetVtSupport() != 1) return 0;
  // The driver is asked at most once per process; never destroyed, as callers may outlive exit.
  static auto* cache = new env::VtDriverCache;
  return env::QueryVtStateByDriver(*cache);
}

}  // namespace

void to_json(nlohmann::json& j, const EnvInfo& e) {
  // Starting from an empty object drops whatever j held before. The keys are spelled out, so
  // renaming a field leaves the JSON unchanged, while a new field needs its own line here.
  j = nlohmann::json::object();
  j["client_type"] = e.client_type;
  j["oem_type"] = e.oem_type;
  j["cpu_core_number"] = e.cpu_core_number;
  j["physical_memory"] = e.physical_memory;
  j["is_auto_pre_download"] = e.is_auto_pre_download;
  j["is_open_market"] = e.is_open_market;
  j["vt_state"] = e.vt_state;
  j["hyperv_state"] = e.hyperv_state;
  j["quor_version"] = e.quor_version;
  j["kestrio_version"] = e.kestrio_version;
  j["architecture"] = e.architecture;
  j["cpu_vendor"] = e.cpu_vendor;
  j["cpu_model"] = e.cpu_model;
  j["graphics_model"] = e.graphics_model;
  j["graphics_vendor"] = e.graphics_vendor;
  j["guid"] = e.guid;
  j["image_version"] = e.image_version;
  j["locale"] = e.locale;
  j["login_openid"] = e.login_openid;
  j["login_type"] = e.login_type;
  j["main_version"] = e.main_version;
  j["media_channel"] = e.media_channel;
  j["vorel"] = e.vorel;
  j["region"] = e.region;
  j["system_version"] = e.system_version;
  j["max_disk_size"] = e.max_disk_size;
  j["pdr_install_time"] = e.pdr_install_time;
  j["pdr_open_time"] = e.pdr_open_time;
}

const std::string& ReportingDeviceId() {
  // Never destroyed: read by threads that may outlive static destruction.
  static const std::string* id = [] {
    // The function-local static runs this lambda once, even with several threads arriving
    // together. A failure is kept too: the empty text then stays for the life of the process.
    uint8_t guid[16] = {};
    const auto outcome = ZRMacID::ObtainDeviceGuid(guid);
    return new std::string(outcome == ZRMacID::CellOutcome::kFailed ? std::string() : ZRMacID::GuidToText(guid));
  }();
  return *id;
}

int32_t GetPreDownloadSwitch() {
  const auto fallback = static_cast<int32_t>(AppSettingDefault("PreDownloadSwitch"));
  registry::HKEY key{};
  if (registry::OpenKey(registry::HKEY_CURRENT_USER, PathsConfig::Instance().StoreSettingsKey(),
                        registry::KEY_READ | registry::KEY_WOW64_64KEY, &key) != registry::ERROR_SUCCESS)
    return fallback;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const auto status = registry::QueryValue(key, u"PreDownloadSwitch", &type, &data);
  // Closed before the result is judged, so the fallback return below does not leak the handle.
  registry::CloseKey(key);
  if (status != registry::ERROR_SUCCESS || type != registry::REG_QWORD || data.size() != 8) return fallback;
  // The QWORD is stored low byte first, so reading bytes 3 down to 0 builds its low half: 01 00 00
  // 00 followed by four more bytes gives 1. The upper four bytes are ignored.
  uint32_t low = 0;
  for (int i = 3; i >= 0; --i) low = (low << 8) | data[static_cast<size_t>(i)];
  return static_cast<int32_t>(low);
}

namespace env_info {

int32_t PhysicalMemoryGiB(std::optional<uint64_t> installed_kib, std::optional<uint64_t> total_bytes) {
  // 16,777,216 KiB shifted right by 20 gives 16. A reported 0 counts as unknown and falls through
  // to the byte total.
  if (installed_kib && *installed_kib != 0) return static_cast<int32_t>(*installed_kib >> 20);
  if (!total_bytes) return 0;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Rounds up because the total the system manages is usually a little below the fitted memory:
  // 8,000,000,000 bytes is about 7.45 GiB and gives 8.
  return static_cast<int32_t>((*total_bytes + kGiB - 1) / kGiB);
}

uint64_t FolderCreationTime(const std::u16string& path) {
  if (path.empty()) return 0;
  struct statx st {};
  const std::string native = sysroot::ToNative(path).string();
  if (::statx(AT_FDCWD, native.c_str(), 0, STATX_BTIME, &st) != 0) return 0;
  // The call can succeed on a file system that keeps no creation time, so the mask has to be
  // checked as well. A time before 1970 would wrap to a huge unsigned number and is reported as 0.
  if (!(st.stx_mask & STATX_BTIME) || st.stx_btime.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.stx_btime.tv_sec);
}

void FillMachinePart(EnvInfo& info) {
  info.architecture = env::GetArchitecture();
  info.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
  info.locale = utils::WideToUtf8(utils::GetLocaleName());
  // This platform cannot ask for the installed modules, only for the memory the system manages.
  std::optional<uint64_t> total;
  if (auto mem = probe::Memory()) total = mem->total_bytes;
  info.physical_memory = PhysicalMemoryGiB(std::nullopt, total);
  info.system_version = env::GetOsVersion();
  info.max_disk_size = env::PickDataDrive().free_bytes;
  int32_t vendor = env::kCpuVendorNone;
  std::string model;
  env::GetCpuInfo(vendor, model);
  info.cpu_vendor = CpuVendorText(vendor);
  info.cpu_model = model;
  GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
  graphics.WaitFetched();
  const GraphicInfo gpu = graphics.Info();
  info.graphics_vendor = gpu.vendor;
  info.graphics_model = gpu.opengl_renderer;
  info.guid = ReportingDeviceId();
}

void FillCallPart(EnvInfo& info) {
  const PathsConfig& paths = PathsConfig::Instance();
  info.quor_version = ComponentVersion(ComponentType::kBox);
  info.kestrio_version = ComponentVersion(ComponentType::kStore);
  info.client_type = paths.ClientType();
  info.oem_type = 0;
  info.hyperv_state = env::GetHyperVState();
  info.image_version = ComponentVersion(ComponentType::kImage);
  info.main_version = utils::WideToUtf8(paths.Version());
  info.media_channel = std::to_string(paths.ChannelId());
  info.vt_state = VtStateNow();
  info.login_openid.clear();
  info.login_type.clear();
  info.vorel = GetDeviceId();
  info.region = AsciiUpper(utils::WideToUtf8(utils::GetCountryCode()));
  info.is_auto_pre_download = GetPreDownloadSwitch();
  info.is_open_market = utils::FindProcessId(u"KestrioStore.exe") != 0 ? 1 : 0;
  info.pdr_install_time = FolderCreationTime(paths.InstallPath());
  info.pdr_open_time =
      utils::RegReadQword(HKEY_CURRENT_USER, paths.RegKey(ComponentType::kStore), u"AppStoreLaunchTime").value_or(0);
}

}  // namespace env_info

EnvInfo GetEnvInfo() {
  // Never destroyed: callers run on threads that may outlive static destruction.
  static EnvInfo* machine = new EnvInfo;
  static std::once_flag once;
  std::call_once(once, [] { env_info::FillMachinePart(*machine); });
  EnvInfo info = *machine;
  env_info::FillCallPart(info);
  return info;
}
