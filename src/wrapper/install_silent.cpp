#include "wrapper/install_silent.h"

#include <chrono>

#include "global_config.h"
#include "wrapper/ui_report.h"

InstallSilent::InstallSilent() { InitIpc(); }

InstallSilent::~InstallSilent() = default;

void InstallSilent::Exec() {
  ui_report::ReportCommonAction("start");
  if (IsEngineInstalledCached()) {
    InstallStatus finished;
    finished.state = kFinish;
    NotifyState(finished);
    return;
  }
  StartTask();
  {
    // A stop from an IPC thread sets the flag without the lock; the short wake-ups make sure the
    // wait ends then too, even when the engine never reaches a final state.
    std::unique_lock<std::mutex> lock(silent_mutex_);
    while (!exit_flag_.load()) silent_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  Exit();
  // A failed or cancelled run makes no links here (and so never sets the desktop-link mark).
  if (g_config->install_action != 1 && finished_.load() && !links_made_.exchange(true)) CreateLinksAfterInstall();
}

void InstallSilent::OnState(const InstallStatus& status) {
  switch (status.state) {
    case kInstalled:
      // Before the install's last record: see links_made_. A run that then fails to write that
      // record loses the desktop-link mark with the product key, so a later run makes it again.
      if (g_config->install_action != 1 && !links_made_.exchange(true)) CreateLinksAfterInstall();
      break;
    case kFinish:
      finished_ = true;
      ui_report::ReportCommonAction("complete");
      if (g_config->pullup_type.value_or(0) != 0) LaunchMarketAfterInstall();
      SignalDone();
      break;
    case kError:
    case kRemoved:
      ui_report::ReportInstallError();
      SignalDone();
      break;
    default:
      break;
  }
}

void InstallSilent::SignalDone() {
  std::lock_guard<std::mutex> lock(silent_mutex_);
  exit_flag_ = true;
  silent_cv_.notify_all();
}
