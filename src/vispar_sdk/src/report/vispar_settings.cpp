/*
 * Reads the reporting SDK's settings by name, on each call and without a cache here; only the port
 * is checked, the texts are returned as they come.
 */
#include "vispar_sdk/src/report/vispar_settings.h"

#include "platform/sysroot/sysroot.h"

namespace Vispar {

namespace {
constexpr int kDefaultReportPort = 8081;
}

std::string ReportHost() { return sysroot::Setting("report_host"); }

int ReportPort() {
  const int64_t port = sysroot::SettingInt("report_port", kDefaultReportPort);
  // The range is checked on the 64-bit value, before the narrowing cast: 443 is kept, while 0 and
  // 65536 both give 8081.
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : kDefaultReportPort;
}

std::string ReportPublicKeyPem() { return sysroot::Setting("report_public_key"); }
std::string ReportAppKey() { return sysroot::Setting("report_app_key"); }
std::string ReportDebugAppKey() { return sysroot::Setting("report_debug_app_key"); }
std::string ReportFallbackSessionKey() { return sysroot::Setting("report_fallback_session_key"); }
std::string ReportFallbackWrappedKey() { return sysroot::Setting("report_fallback_wrapped_key"); }

}  // namespace Vispar
