#pragma once
// The reporting SDK's build settings, read from the program's settings (compiled defaults,
// overridden by settings.json). The keys and the fallback session key are never logged.

#include <string>

namespace Vispar {

std::string ReportHost();             // "report_host"
int ReportPort();                     // "report_port", 8081 when absent or not a port number
std::string ReportPublicKeyPem();     // "report_public_key": the server's RSA public key, PEM (SPKI)
std::string ReportAppKey();           // "report_app_key"
std::string ReportDebugAppKey();      // "report_debug_app_key": replaces the app key in debug mode
// The session key pair used when no random key can be made or wrapped: 16 lower-case
// hexadecimal characters and their 172-character wrapped (RSA, Base64) form.
std::string ReportFallbackSessionKey();  // "report_fallback_session_key"
std::string ReportFallbackWrappedKey();  // "report_fallback_wrapped_key"

}  // namespace Vispar
