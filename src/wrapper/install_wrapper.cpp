/*
 * Runs the engine on one background thread and brings that thread to an end, by join or by detach.
 * StartTask and Exit take the same lock around the thread handle, so a start and an end never
 * overlap. The two free functions work from g_config alone and need no front-end object.
 */
#include "wrapper/install_wrapper.h"

#include <chrono>

#include "common/logger.h"
#include "common/utils/registry.h"
#include "global_config.h"
#include "impl/shortcut.h"
#include "platform/process/thread.h"
#include "tool/launch_market.h"
#include "wrapper/ui_report.h"

namespace {

constexpr auto kExitWait = std::chrono::seconds(3);
constexpr char16_t kDesktopLinkMark[] = u"vevid.sdk.desktop_link.mark";

}  // namespace

InstallWrapper::~InstallWrapper() {
  // A thread still owned here is handed over as after the time-out; it holds its own engine.
  if (task_thread_.joinable()) {
    handed_over_ = true;
    task_thread_.detach();
  }
}

void InstallWrapper::StartTask() {
  // The handle stays joinable until Exit joins or detaches it, so a second call returns here even
  // when Run has already finished.
  std::lock_guard<std::mutex> lock(exit_mutex_);
  if (task_thread_.joinable() || !engine_) return;
  task_thread_ = process::StartThread([engine = engine_] { engine->Run(); });
}

void InstallWrapper::Exit() {
  // The flag and the stop come before the lock: a second caller passes its stop on at once, then
  // waits and finds no joinable thread.
  exit_flag_.exchange(true);
  if (engine_) engine_->Stop();

  std::lock_guard<std::mutex> lock(exit_mutex_);
  if (!task_thread_.joinable()) return;
  bool final_state;
  {
    // The inner block frees the state mutex before the join; a task thread that still needed it
    // could otherwise not finish.
    std::unique_lock<std::mutex> state_lock(engine_->state_mutex);
    final_state = engine_->WaitFinalState(state_lock, std::chrono::steady_clock::now() + kExitWait);
  }
  if (final_state) {
    KLOG("install_task exit, success");
    task_thread_.join();
    return;
  }
  // The task thread may still write the error block; the check and the change are one step.
  const int32_t code = g_config->error_code.ReplaceIf({0, 102}, 103);
  KLOG("install_task exit, error_code: {}", code);
  // code is the value from before the change: 0 or 102 became 103 and is reported, while a 6 stays
  // and sends nothing here.
  if (code == 0 || code == 102) ui_report::ReportInstallError();
  handed_over_ = true;
  task_thread_.detach();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  if (!engine_) return;
  const GlobalConfig& config = *g_config;
  if (ctrl.app_id.value_or("") != config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != config.sdk_product) return;
  switch (ctrl.code) {
    case 0:
      engine_->Resume();
      KLOG("[user-ctrl] resume");
      break;
    case 1:
      engine_->Pause();
      KLOG("[user-ctrl] pause");
      break;
    case 2:
      Exit();
      KLOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void CreateLinksAfterInstall() {
  const GlobalConfig& config = *g_config;
  utils::MarkFlag mark(kDesktopLinkMark);
  if (config.desktop_link_user_choice && config.create_desktop_link.value_or(0) == 0) {
    mark.Set();
  } else if (!mark.IsSet() && config.create_desktop_link.value_or(0) == 1) {
    // The mark is set only after a successful creation, so a failed link is tried again on the
    // next run.
    if (CreateStoreShortcut(&CreateDesktopShortcut, kDesktopLinkType)) mark.Set();
  }
  if (config.create_start_menu_link.value_or(0) == 1) {
    CreateStoreShortcut(&CreateStartMenuShortcut, kStartMenuLinkType);
  }
}

void LaunchMarketAfterInstall() {
  const std::string& protocol = g_config->client_pseudo_protocol.value_or(std::string());
  if (!protocol.empty()) {
    LaunchMarketWithProtocol(protocol);
  } else if (ShouldHandOverApp()) {
    LaunchMarketForApp();
  } else {
    DirectlyLaunchMarket();
  }
}
