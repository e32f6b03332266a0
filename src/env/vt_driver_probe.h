#pragma once
// Whether hardware virtualisation is switched on, as the store client's small kernel driver tells
// it on Windows 7: the driver is installed as a temporary kernel-driver service, started, asked
// once through its device, and removed again. Runs at most once per process; the caller owns the
// cache record.

#include <cstdint>
#include <mutex>
#include <string_view>

namespace env {

// state: -2 not yet probed, -1 probe failed or answer unknown, 0 virtualisation off, 1 on.
struct VtDriverCache {
  std::mutex mu;
  int32_t state = -2;
};

inline constexpr std::string_view kVtDriverFile = "cpuinfo_signed.sys";
inline constexpr std::string_view kVtServiceName = "GET_VT";
inline constexpr std::string_view kVtDeviceName = "\\\\.\\InfoDriver";
inline constexpr uint32_t kVtControlCode = 0x222000;
// The input the driver insists on before it answers (agreed with the driver).
inline constexpr uint32_t kVtGuardCode = 0x4B455354;
inline constexpr uint32_t kVtAnswerOn = 0x2000;
inline constexpr uint32_t kVtAnswerOff = 0x1000;
inline constexpr std::string_view kVtPrivilege = "SeDebugPrivilege";

// The probe, serialised by the cache's mutex; a state other than -2 is returned as it is (a
// failed probe is not repeated).
int32_t QueryVtStateByDriver(VtDriverCache& cache);

// Enables or disables a privilege of the process token; failures are ignored.
void SetPrivilege(bool enable, std::string_view name);
void SetPrivilege(std::string_view name);  // disables

// Stops and deletes a "GET_VT" service when there is one: true; false when the service manager or
// the service cannot be opened.
bool RemoveVtDriverService();

// REG_QWORD "VtState" (the value sign-extended) under the product key in HKLM.
bool WriteVtState(int32_t state);

}  // namespace env
