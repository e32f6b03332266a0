/*
 * Asks a kernel driver whether virtualisation is on. QueryVtStateByDriver holds the cache lock for
 * the whole probe, enables the privilege, runs ProbeWithDriver and disables the privilege again.
 * The answer lands in the cache record and, once the device has been opened, in the registry too.
 */
#include "env/vt_driver_probe.h"

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/probe/probe.h"

namespace env {

void SetPrivilege(bool enable, std::string_view name) { probe::AdjustPrivilege(name, enable); }

void SetPrivilege(std::string_view name) { SetPrivilege(false, name); }

bool RemoveVtDriverService() {
  if (probe::OpenServiceManager() != 0) return false;
  if (probe::OpenService(kVtServiceName) != 0) return false;
  // Stopped first, because Windows only marks a running service for deletion. The results of both
  // calls are dropped, so true means no more than that the service was opened.
  probe::StopService(kVtServiceName);
  probe::DeleteService(kVtServiceName);
  return true;
}

bool WriteVtState(int32_t state) {
  return utils::RegWriteQword(HKEY_LOCAL_MACHINE, PathsConfig::Instance().RegKey(ComponentType::kOther), u"VtState",
                              static_cast<uint64_t>(static_cast<int64_t>(state)));
}

namespace {

// Steps 3 to 10 of the probe; the caller holds the cache lock and the privilege.
void ProbeWithDriver(VtDriverCache& cache) {
  const std::string driver_path =
      utils::WideToUtf8(PathsConfig::Instance().ComponentDir(ComponentType::kStore)) + "\\" + std::string(kVtDriverFile);
  RemoveVtDriverService();  // a service an earlier run left behind

  if (probe::OpenServiceManager() != 0) return;
  probe::ServiceConfig config;
  config.display_name = std::string(kVtServiceName);
  config.type = probe::kServiceKernelDriver;
  config.start = probe::kServiceDemandStart;
  config.error_control = probe::kServiceErrorIgnore;
  config.binary_path = driver_path;
  const uint32_t created = probe::CreateService(kVtServiceName, config);
  // An entry that already exists is started as it stands; the configuration above does not reach
  // it.
  if (created == probe::kErrorServiceExists || created == 997) {
    if (probe::OpenService(kVtServiceName) != 0) return;
  } else if (created != 0) {
    return;
  }

  // A failed start leaves the entry for the next probe's clean-up, as does a failed device open.
  const uint32_t started = probe::StartService(kVtServiceName);
  if (started != 0 && started != probe::kErrorServiceAlreadyRunning) return;

  probe::DeviceHandle device;
  if (probe::OpenDevice(kVtDeviceName, &device) != 0) return;
  uint32_t answer = 0;
  if (probe::DeviceControl(device, kVtControlCode, kVtGuardCode, &answer) == 0) {
    // Any other answer, or a failed request, leaves the -1 set by the caller, which is then stored
    // as 0xFFFFFFFFFFFFFFFF.
    if (answer == kVtAnswerOn) cache.state = 1;
    else if (answer == kVtAnswerOff) cache.state = 0;
  }
  WriteVtState(cache.state);
  RemoveVtDriverService();
}

}  // namespace

int32_t QueryVtStateByDriver(VtDriverCache& cache) {
  std::lock_guard<std::mutex> lk(cache.mu);
  if (cache.state != -2) return cache.state;
  // Set before the probe, so that every early return in ProbeWithDriver counts as a failure that
  // is not tried again.
  cache.state = -1;
  SetPrivilege(true, kVtPrivilege);
  ProbeWithDriver(cache);
  SetPrivilege(kVtPrivilege);
  return cache.state;
}

}  // namespace env
