#pragma once
// The default front end: the skinned main window with its start, custom, installing and complete
// cards. It starts the engine on the install button (at once in automatic mode), shows the
// engine's and the store client's progress, locks the close button while components install,
// hands the channel's app to the store client when the run asks for it, and ends by starting the
// store client and closing itself.
//
// Threads: everything runs on the window thread except the carousel download and the wait for
// the store client's exit; both share only an object of their own with the window and reach the
// window through PostTask, which drops the request once the window has gone.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global_config.h"
#include "wrapper/install_ui.h"

class InstallWindow : public InstallUI {
 public:
  static constexpr uint32_t kCarouselTimerId = 1;
  static constexpr uint32_t kCarouselIntervalMs = 5000;

  InstallWindow();
  ~InstallWindow() override;

  void Exec() override;
  std::string GetWindowClassName() const override { return "kestrio_install"; }
  std::string GetSkinFile() override { return "kestri_install_ui.xml"; }
  void InitWindow() override;
  void OnState(const InstallStatus& status) override;
  void OnAppState(const InstallerAppInstallState& state) override;
  void OnFeedbackInfoReady() override;
  void UpdateInstallButton(bool enabled) override;
  void HandleInstallMessage(ui::Message& message, bool& handled) override;
  void OnClickNotify(ui::Notification& notification) override;

  // The carousel images' folder for this run: install-resources\{channel}_{app id as one safe
  // path segment, or "Kestrio"}.
  static std::u16string CarouselFolder();

 private:
  struct Shared;  // the threads' share: the carousel images and whether the window still lives

  void SwitchCard(const std::string& from, const std::string& to, bool legacy);
  void StartInstall();
  void ShowAppLogo();
  bool UsesAppLogo() const;
  void InitCarouselImage();
  void ShowCarouselImage(int index);
  void ShowCompleteCard();
  void OnClickButtonComplete();
  void OnClickButtonBrowse();
  std::string ChooserStartFolder() const;
  void OnClickOptionStartMenu();
  void OnClickOptionDesktopLink();
  void OnClickOptionAutoStart();
  void UpdateFeedbackLabel();
  void ShowFailure(const std::string& text);
  static void DownloadCarouselImages(std::shared_ptr<Shared> shared);
  void StartWaitStoreExitThenComplete();

  ui::Button* mini_btn_ = nullptr;
  ui::Container* display_card_ = nullptr;
  ui::Container* main_display_card_ = nullptr;
  ui::Container* main_logo_card_ = nullptr;
  ui::Container* app_logo_card_ = nullptr;
  ui::Label* app_install_name_label_ = nullptr;
  ui::Label* app_install_tips_label_ = nullptr;
  ui::Container* installing_display_card_ = nullptr;
  int carousel_index_ = 0;
  ui::Button* carousel_btn_[4] = {};
  ui::Button* install_btn_ = nullptr;
  ui::Button* expand_btn_ = nullptr;
  ui::Button* expand_label_ = nullptr;
  ui::Container* custom_install_card_ = nullptr;
  ui::Edit* install_path_edit_ = nullptr;
  ui::Button* browse_btn_ = nullptr;
  ui::Option* start_menu_option_ = nullptr;
  ui::Option* desktop_link_option_ = nullptr;
  ui::Option* auto_start_option_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  ui::Container* install_complete_card_ = nullptr;
  ui::Button* complete_btn_ = nullptr;
  std::string feedback_template_;
  std::shared_ptr<Shared> shared_;
};
