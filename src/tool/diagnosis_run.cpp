// The diagnosis run (rate limit, detached thread) and the page openers that start one.
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/feedback/diagnosis.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "global_config.h"
#include "platform/process/thread.h"
#include "tool/feedback.h"
#include "vispar_sdk/src/report/vispar_client.h"

namespace feedback {

namespace {

using SteadyClock = std::chrono::steady_clock;

// All fields below are guarded by mu, which is held from the interval check until the thread has
// been started, so two requests cannot both pass the check. An empty clock means the real steady
// clock. A replacement clock is called with mu held, so it must not call back into the functions
// here that take the lock.
struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  // Empty before the first run and after the clock is replaced; the interval check is then
  // skipped.
  std::optional<SteadyClock::time_point> last;  // start of the last run
  std::function<SteadyClock::time_point()> clock;
  int in_flight = 0;
};

// Never destroyed: a detached run may end while the program exits.
RunState& Runs() {
  static RunState* s = new RunState;
  return *s;
}

}  // namespace

// ---- Diagnosis run --------------------------------------------------------------------------------

std::string TickText() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Integer division turns nanoseconds into 100 ns units: 1,234,567 ns becomes 12345.
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

std::string FormatDatePath() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The text takes 10 characters, as in 2024/05/09, plus the terminator.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

std::string MakeDiagnosisRemotePath(const std::string& tick_text) {
  return fmt::format("kestrio/diagnosis/{}/{}/{}.7z", FormatDatePath(), VisparClient::VisparDeviceId(), tick_text);
}

void DiagnosisThreadProc(const std::string& remote_path, const std::u16string& archive_path) {
  diagnosis::CollectDiagnosis(archive_path, {});
  diagnosis::Upload(remote_path, archive_path);
}

std::string StartDiagnosis() {
  RunState& s = Runs();
  std::unique_lock<std::mutex> lk(s.mu);
  const SteadyClock::time_point now = s.clock ? s.clock() : SteadyClock::now();
  if (s.last && now - *s.last < kDiagnosisInterval) {
    lk.unlock();
    return MakeDiagnosisRemotePath(TickText());
  }
  const std::optional<SteadyClock::time_point> previous = s.last;
  s.last = now;
  const std::string tick = TickText();
  const std::string remote = MakeDiagnosisRemotePath(tick);
  const std::u16string archive =
      PathsConfig::Instance().TempSubDir(TempDirKind::kRoot) + u"\\KestrioDiagnosis-" + utils::Utf8ToWide(tick) + u".7z";
  ++s.in_flight;
  try {
    process::StartThread([remote, archive] {
      DiagnosisThreadProc(remote, archive);
      RunState& st = Runs();
      std::lock_guard<std::mutex> g(st.mu);
      --st.in_flight;
      st.cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No run: a later request may try again at once.
    --s.in_flight;
    s.last = previous;
    lk.unlock();
    KLOG("diagnosis thread cannot be started: {}", e.what());
  }
  return remote;
}

int DiagnosisRunsInFlight() {
  RunState& s = Runs();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.in_flight;
}

bool WaitForDiagnosisRuns(std::chrono::milliseconds timeout) {
  RunState& s = Runs();
  std::unique_lock<std::mutex> lk(s.mu);
  // The condition is tested before waiting, so with no run left this returns true at once, even
  // with a zero timeout.
  return s.cv.wait_for(lk, timeout, [&] { return s.in_flight == 0; });
}

void SetDiagnosisClockForTesting(std::function<SteadyClock::time_point()> now) {
  RunState& s = Runs();
  std::lock_guard<std::mutex> lk(s.mu);
  s.clock = std::move(now);
  // A start time taken from one clock means nothing on another, so the next request is not
  // limited.
  s.last.reset();
}

void OpenUrl(const std::string& url, bool with_diagnosis) {
  if (IsWebUrl(url)) {
    utils::ShellExecuteAndWait(utils::Utf8ToWide(url), u"", false, u"");
  } else {
    KLOG("not an http or https link, not opened: {}", url.substr(0, 4096));
  }
  // The diagnosis does not depend on the link: it also starts when the link was refused above.
  if (!with_diagnosis) return;
  const std::string remote = StartDiagnosis();
  CopyDiagnosisInfo(remote, FormatErrorCodes());
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string custom;
  if (with_diagnosis) {
    // With a diagnosis the page gets the remote path as its custom text and the error codes go
    // only to the clipboard; without one the page gets the codes themselves.
    custom = StartDiagnosis();
    CopyDiagnosisInfo(custom, FormatErrorCodes());
  } else {
    custom = FormatErrorCodes();
  }
  const std::string url = BuildFeedbackUrl(VisparClient::VisparDeviceId(), "kestrio-install", custom, "",
                                           g_config->version.value_or(std::string()));
  utils::ShellExecuteAndWait(utils::Utf8ToWide(url), u"", false, u"");
}

}  // namespace feedback
