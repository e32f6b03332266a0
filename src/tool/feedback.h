#pragma once
// The installer's support functions: the diagnosis run (rate-limited, on a detached thread), the
// feedback page, the support chat group, the clipboard copy of the diagnosis details and the
// error-code text.
//
// StartDiagnosis, OpenUrl, OpenFeedbackPage and CopyDiagnosisInfo run on the window thread;
// FetchNubiGroupCfg runs on the windows' feedback-information thread. The error codes they read are
// atomics of GlobalConfig, written by the install task at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace utils {

// The error of the clipboard copy: the failing step's message and the system error number.
class ClipboardException : public std::exception {
 public:
  ClipboardException(std::string message, int error_code) : message_(std::move(message)), error_code_(error_code) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int error_code() const { return error_code_; }

 private:
  std::string message_;
  int error_code_;
};

}  // namespace utils

namespace feedback {

// ---- Diagnosis run --------------------------------------------------------------------------------

// Runs at least this far apart.
inline constexpr std::chrono::seconds kDiagnosisInterval{60};

// The current system time in 100 ns units since 1970-01-01 UTC, in decimal.
std::string TickText();
// The local date of now as "%Y/%m/%d".
std::string FormatDatePath();
// "kestrio/diagnosis/<date>/<device id>/<tick>.7z".
std::string MakeDiagnosisRemotePath(const std::string& tick_text);

// Starts a collection and upload on a detached thread, unless one started less than 60 s ago
// (by the steady clock), and returns the remote path of that run. Within the 60 s, or when no
// thread can be started, nothing runs and a fresh remote path (under which no archive is ever
// stored) is returned.
std::string StartDiagnosis();

// The run of the thread: CollectDiagnosis, then Upload whatever the collection returned.
void DiagnosisThreadProc(const std::string& remote_path, const std::u16string& archive_path);

// Runs started and not yet ended; waits up to timeout for none to be left (true when none is).
int DiagnosisRunsInFlight();
bool WaitForDiagnosisRuns(std::chrono::milliseconds timeout);

// Replaces the steady clock of the rate limit (empty: the real one), and forgets the last run.
void SetDiagnosisClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

// ---- Support functions --------------------------------------------------------------------------

struct NubiGroupCfg {
  std::string number;  // decimal digits
  std::string link;    // an http or https URL
};

// The settings "nubi_group_number" and "nubi_group_link".
NubiGroupCfg DefaultNubiGroupCfg();

// Whether a text from outside may be opened as a web page: an absolute http or https URL with a
// host and no blank or control character.
bool IsWebUrl(std::string_view url);

// Opens url in the user's browser (only an http or https URL; anything else is logged and left
// alone); with_diagnosis also starts a diagnosis run and copies its details to the clipboard.
void OpenUrl(const std::string& url, bool with_diagnosis);
// Opens the feedback page with the machine summary; with_diagnosis as OpenUrl.
void OpenFeedbackPage(bool with_diagnosis);

// "https://<feedback_host>/product/<feedback_product>?nickname=...&avatar=...&openid=...&
// clientInfo=...&clientVersion=...&osVersion=...&customInfo=...", each value percent-encoded.
std::string BuildFeedbackUrl(const std::string& device_id, const std::string& product_key, const std::string& custom,
                             const std::string& extra, const std::string& version);

// The compact JSON request of the support-group query (keys in ascending order).
std::string BuildFeedbackCfgRequest(const std::string& scene, int32_t error_code);

// Asks the API for the support group: one POST; the defaults (or what was taken before a JSON
// error) on any failure, after one log line. A link that is not http or https keeps the default.
NubiGroupCfg FetchNubiGroupCfg();

// "Diagnosis Path: <remote>\nChannel Id: <id>\n<errors>" on the clipboard; with no display the
// copy is skipped with a log line; other failures are swallowed.
void CopyDiagnosisInfo(const std::string& remote_path, const std::string& errors);

// "code-<error_code>-d0-<d0>-d1-<d1>-d2-<d2>-d3-<d3>".
std::string FormatErrorCodes();

}  // namespace feedback
