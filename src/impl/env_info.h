#pragma once
// The environment record: the machine and the product installation as the maker's API sees them
// (the "env_info" object of the component-list, update-policy and app-detail requests).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;  // whole GiB
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string quor_version;
  std::string kestrio_version;
  std::string architecture;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string vorel;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;     // bytes
  uint64_t pdr_install_time = 0;  // seconds since 1970-01-01 UTC
  uint64_t pdr_open_time = 0;     // as the store client stores it
};

// All 28 keys, named as the fields; the 64-bit fields as unsigned numbers.
void to_json(nlohmann::json& j, const EnvInfo& info);

// A new record: the machine facts gathered on the first call of the process (which waits for the
// graphics detector), the installation facts read now. Safe on any thread.
EnvInfo GetEnvInfo();

// Whether the store client may download ahead of use: the store setting "PreDownloadSwitch"
// (REG_QWORD, low 32 bits), else the default table's value.
int32_t GetPreDownloadSwitch();

// The reporting device id (32 lower-case hexadecimal characters; "" when it cannot be had) that
// the environment record and the component-list request carry: the device GUID shared by every
// process of this program, obtained once per process.
const std::string& ReportingDeviceId();

namespace env_info {

// The two halves of GetEnvInfo, for tests that need a machine part of their own.
void FillMachinePart(EnvInfo& info);
void FillCallPart(EnvInfo& info);

// Whole GiB of memory: installed KiB shifted right by 20 when known and not 0; else the total
// physical bytes divided by 2^30, rounded up; else 0.
int32_t PhysicalMemoryGiB(std::optional<uint64_t> installed_kib, std::optional<uint64_t> total_bytes);

// The creation time of a folder (Windows-form path) in seconds since 1970-01-01 UTC; 0 when the
// path is empty or the time cannot be read.
uint64_t FolderCreationTime(const std::u16string& path);

}  // namespace env_info
