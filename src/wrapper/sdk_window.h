#pragma once
// The partner-mode front end: a small window that asks whether the channel's app may be
// installed, shows the app's name and icon (from the app-detail service), then one progress card
// while the engine installs and the store client installs the app. It follows only the app states
// of its own app id.

#include <string>

#include "wrapper/install_ui.h"

class SdkWindow : public InstallUI {
 public:
  static constexpr int kWidth = 606;
  static constexpr int kHeight = 412;

  // Asks the app-detail service (before the window exists) and downloads the icon.
  SdkWindow();
  ~SdkWindow() override;

  void Exec() override;
  std::string GetWindowClassName() const override { return "kestrio_install_sdk"; }
  std::string GetSkinFile() override { return "kestri_install_sdk_ui.xml"; }
  void InitWindow() override;
  void OnState(const InstallStatus& status) override;
  void OnAppState(const InstallerAppInstallState& state) override;
  void UpdateInstallButton(bool enabled) override;
  void HandleInstallMessage(ui::Message& message, bool& handled) override;
  void OnClickNotify(ui::Notification& notification) override;

  // The downloaded icon's file (a host path), empty when there is none.
  const std::string& icon_path() const { return icon_path_; }

 private:
  void LoadAppInfo();
  void SetStartTexts();
  void SetInstallingTexts();
  void OnClickButtonConfirm(bool legacy);
  void FinishSdkInstall(bool launch);
  void ShowInstallFailed();
  static void LaunchStore();

  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Label* app_label_ = nullptr;
  ui::Label* app_name_label_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  std::string icon_path_;
  bool download_seen_ = false;
};
