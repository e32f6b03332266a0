#pragma once
// The part of every front end that owns the install engine and the install-task thread, obeys
// the pause, resume and stop requests that arrive over IPC, and ends a run in order (Exit). It
// also holds the two post-install steps the front ends share: the store links and the store start.
//
// Threads: Exit may run on the front end's thread and on IPC handler threads at once; the exit
// flag is atomic and the exit lock makes the wait-and-join part run once per run. The engine is
// shared with the task thread, so a thread handed over after the 3-second wait keeps it alive.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "impl/install_impl.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  ~InstallWrapper() override;

  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  // The front end's run; returns when the front end is finished.
  virtual void Exec() = 0;
  // Stops the engine and ends the task thread: joined once a final state is reached within 3 s,
  // otherwise handed over (error_code 103 when it was 0 or 102, with a "dt_error" event).
  virtual void Exit();

  // The program entry hands the engine over once, before Exec.
  void SetEngine(std::shared_ptr<InstallImpl> engine) { engine_ = std::move(engine); }
  InstallImpl* engine() const { return engine_.get(); }

  bool exit_flag() const { return exit_flag_.load(); }
  // True once a task thread was handed over: the process must then end without running
  // destructors under that thread.
  bool task_handed_over() const { return handed_over_.load(); }

 protected:
  // Starts the install-task thread on the engine's Run (at most once per run).
  void StartTask();

  std::atomic<bool> exit_flag_{false};

 private:
  std::shared_ptr<InstallImpl> engine_;
  std::mutex exit_mutex_;
  std::thread task_thread_;
  std::atomic<bool> handed_over_{false};
};

// The links after an install: the desktop link (once per user, remembered by the desktop-link
// mark) and the start-menu link, as the configuration and the user's choice say.
void CreateLinksAfterInstall();
// Starts the store client: the explicit pseudo-protocol URL, the app hand-over, or a plain start.
void LaunchMarketAfterInstall();
