#pragma once
// The front end without a window (install_mode 2): reports the run's start and end as
// "common_action" events, runs the engine on the task thread and waits for a final state.
//
// Threads: OnState runs on the thread that reported the state (the task thread, or the main
// thread for an engine that is already installed); it never calls Exit, so Exit never waits for
// itself. The silent lock only hands the exit flag over to Exec.

#include <condition_variable>
#include <mutex>

#include "wrapper/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent();
  ~InstallSilent() override;

  void NotifyState(const InstallStatus& status) override { OnState(status); }
  void NotifyAppState(const InstallerAppInstallState& state) override { OnAppState(state); }
  void OnState(const InstallStatus& status) override;
  void OnAppState(const InstallerAppInstallState&) override {}
  void Exec() override;

  // Sets the exit flag under the silent lock and wakes Exec.
  void SignalDone();

 private:
  std::mutex silent_mutex_;
  std::condition_variable silent_cv_;
  // The run reached state 8.
  std::atomic<bool> finished_{false};
  // The links were made, on state 7: every component and record is in place then, and the
  // install's last record ("Version") follows, so a run killed before it is repeated, links too.
  std::atomic<bool> links_made_{false};
};
