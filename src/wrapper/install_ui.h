#pragma once
// The base of the two window front ends: a skinned window joined with InstallWrapper. It holds
// what both windows share: the common controls, the current card, the close lock while the engine
// installs, the quit question, the support-group settings fetched in the background, the
// agreement option and the two document links, the hand-over of engine and IPC notifications to
// the window thread, and the window form of Exit.
//
// Threads: the window thread runs the window, every click and timer handler, OnState and
// OnAppState. The task thread and IPC threads reach the window only through NotifyState /
// NotifyAppState, which post heap copies (freed when handled, or when the window is gone), and
// through Exit. The fetch thread never touches the window object: it writes the shared support-
// group state and posts to the window's handle. The current card and the support-group settings
// are read and written under locks of their own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"
#include "tool/feedback.h"
#include "wrapper/install_wrapper.h"
#include "wrapper/ui_report.h"

// Window messages of the front ends (posted with the record as the message's heap payload).
inline constexpr uint32_t WM_INSTALL_STATE = ui::kWmUser + 16;  // 0x410, an InstallStatus
inline constexpr uint32_t WM_APP_STATE = ui::kWmUser + 17;      // 0x411, an InstallerAppInstallState
inline constexpr uint32_t WM_FEEDBACK_INFO = ui::kWmUser + 18;  // 0x412, no payload

class InstallUI : public ui::WindowImplBase, public InstallWrapper {
 public:
  static constexpr uint32_t kCloseTimerId = 101010;
  // The close lock lasts this long per component of the engine's list (once, without an engine).
  static constexpr uint32_t kCloseLockPerComponentMs = 20000;

  // Registers the IPC handlers, takes the app name and starts the support-group fetch.
  InstallUI();
  ~InstallUI() override;

  // ---- For the windows to fill in.
  // Runs on the window thread once the fetched support-group settings are in place (only after
  // BindCommonControls, so the controls are bound).
  virtual void OnFeedbackInfoReady() {}
  virtual void UpdateInstallButton(bool /*enabled*/) {}
  // The window's own messages (WM_INSTALL_STATE, WM_APP_STATE, WM_FEEDBACK_INFO): set handled for
  // those it handles. The payload is freed after it returns.
  virtual void HandleInstallMessage(ui::Message& message, bool& handled) = 0;
  virtual void OnClickNotify(ui::Notification& notification) = 0;

  // ---- Kit overrides.
  intptr_t OnClose(uintptr_t wparam, intptr_t lparam, bool& handled) override;
  intptr_t HandleCustomMessage(ui::Message& message, bool& handled) override;
  void Notify(ui::Notification& notification) override;

  // ---- InstallWrapper / IInstallNotify.
  // Any thread (an IPC stop runs it on an IPC thread): hides the window, ends the engine's run,
  // posts the close with code 1 and reports the end of the current card's exposure.
  void Exit() override;
  // Any thread: post a heap copy to the window; never touch controls.
  void NotifyState(const InstallStatus& status) override;
  void NotifyAppState(const InstallerAppInstallState& state) override;

  // Shows the window and brings it to the foreground with the input focus.
  static void ForceForeground(ui::WindowImplBase& window);
  // The front end's window, titled with the app name, icon 101, centred. Without it (no display)
  // the run's code becomes 104, with one line naming the window (`what`).
  bool CreateFrontWindow(std::string_view what, int width, int height);

  // ---- Shared state, any thread.
  CardRef GetCardRef() const;
  void SetCardRef(CardRef card);
  feedback::NubiGroupCfg GetNubiGroupCfg() const;
  const std::u16string& app_name() const { return app_name_; }
  bool close_locked() const { return close_locked_; }

  // The two document pages: https://<rules_host>/rule/preview/... and
  // https://<privacy_host>/document/preview/... (hosts from the settings).
  static std::string AgreementUrl();
  static std::string PolicyUrl();

 protected:
  // Looks the nine common controls up; each window calls it first in its InitWindow.
  void BindCommonControls();
  // Close button hidden and disabled while locked; the first lock of this window starts the
  // close timer, after which the button comes back whatever the engine does.
  void LockCloseButton(bool lock);
  // The modal quit question over this window; true only when the user chose to quit.
  bool ShowQuitConfirm(const CardRef& card);
  void OnClickOptionAuthorize();
  void OnClickLabelAgreement();
  void OnClickLabelPolicy();

  // The installing card's texts, the same in both windows: the download percent (state 3, the
  // bar follows it), an app's download after the engine ("app_downloading": the bar's part above
  // the weight; a progress that is not a fraction changes nothing), the component being installed
  // (state 6), and a failure in its colour.
  void ShowDownloadProgress(const InstallStatus& status);
  void ShowAppDownloadProgress(const std::string& progress, const std::string& name);
  void ShowInstallingComponent(const InstallStatus& status);
  void ShowFailureText(const std::string& text);

  ui::Container* main_card_ = nullptr;
  ui::Button* close_btn_ = nullptr;
  ui::Container* install_start_card_ = nullptr;
  ui::Option* authorize_option_ = nullptr;
  ui::Button* agreement_label_ = nullptr;
  ui::Button* policy_label_ = nullptr;
  ui::Container* installing_card_ = nullptr;
  ui::Label* installing_precent_label_ = nullptr;
  ui::Progress* installing_progress_ = nullptr;

  std::u16string app_name_;
  double progress_weight_ = 0;
  bool close_locked_ = false;
  bool close_timer_started_ = false;
  uint32_t close_timer_id_ = kCloseTimerId;

 public:
  struct FeedbackShared;  // the fetch thread's share: settings, fetched flag, window handle

 private:

  mutable std::mutex card_mutex_;
  CardRef card_;
  std::shared_ptr<FeedbackShared> feedback_;
};
