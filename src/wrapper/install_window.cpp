/*
 * Runs the installer window from first card to exit. Exec picks the path: it completes at once
 * when the engine is already there, starts installing in automatic mode, or waits for a click.
 * StartInstall copies the controls into g_config and starts the task, whose progress comes back as
 * posted messages that end in OnState and OnAppState on the window thread. SwitchCard moves
 * between the start, custom, installing and complete cards, and the current card id steers later
 * clicks and reports. Detached threads fetch the carousel pictures and wait for the store process,
 * sharing a small state block with the window.
 */
#include "wrapper/install_window.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/http/http_functions.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/text.h"
#include "env/machine_probes.h"
#include "platform/process/thread.h"
#include "platform/sysroot/sysroot.h"
#include "tool/launch_market.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/tiny_message_box.h"
#include "wrapper/window_texts.h"

namespace {

// These ids are compared as plain strings in SwitchCard and also go into the click reports, so
// changing one affects both the card changes and the reported data.
constexpr const char* kStartCard = "install_start_card";
constexpr const char* kCustomCard = "custom_install_card";
constexpr const char* kInstallingCard = "installing_card";
constexpr const char* kCompleteCard = "install_complete_card";

// One picture serves both hover and press. A null button is accepted, so callers can pass a
// looked-up control without checking it.
void SetButtonImages(ui::Button* b, const std::string& normal, const std::string& hot) {
  if (!b) return;
  b->SetNormalImage(normal);
  b->SetHotImage(hot);
  b->SetPushedImage(hot);
}

// Callers also pass the integer settings directly: 0 converts to false and gives "disable", while
// 1 or any other value gives "enable".
std::string EnableText(bool on) { return on ? "enable" : "disable"; }

}  // namespace

// Owned jointly by the window and its detached threads, so it stays valid for a thread that
// outlives the window. The mutex guards images; alive is atomic and is read without the lock.
struct InstallWindow::Shared {
  std::mutex mutex;
  std::vector<CarouselImage> images;
  std::atomic<bool> alive{true};
};

// The channel and app id together name the folder, so different apps do not share pictures.
// Channel 7 with app id "abc" gives the segment "7_abc" if SafePathSegment leaves the id as it is;
// a missing channel counts as 0.
std::u16string InstallWindow::CarouselFolder() {
  const std::string app_id = g_config->app_id.value_or("");
  const std::string segment =
      fmt::format("{}_{}", g_config->channel_id.value_or(0), window_text::SafePathSegment(app_id));
  return PathsConfig::Instance().TempSubDir(TempDirKind::kInstallResources) + u"\\" + utils::Utf8ToWide(segment);
}

InstallWindow::InstallWindow() : shared_(std::make_shared<Shared>()) {
  // With an install priority set, the engine fills only the first 18 percent of the bar and the
  // app download gets the rest. Otherwise the engine has the whole bar.
  progress_weight_ = g_config->install_priority.value_or(0) != 0 ? 0.18 : 1.0;
  // The list is copied before the thread starts and is not resized afterwards, so an index stays
  // valid for the thread's whole run. An empty list starts no thread.
  shared_->images = g_config->carousel_images;
  if (!shared_->images.empty()) process::StartThread(DownloadCarouselImages, shared_).detach();
}

// Nothing is joined here. The flag tells the threads to stop: the picture loop looks at it before
// each picture, the store wait about every 100 ms.
InstallWindow::~InstallWindow() { shared_->alive = false; }

// Runs on its own thread and takes the shared block by value to keep it alive. The lock is held
// only to copy a URL out or to write a result back, never during a download, so the window thread
// does not wait on the network when it picks a picture.
void InstallWindow::DownloadCarouselImages(std::shared_ptr<Shared> shared) {
  const std::u16string folder = CarouselFolder();
  std::error_code ec;
  const auto native = sysroot::ToNative(folder);
  // The segment is one safe name, so the folder is always a child of install-resources.
  std::filesystem::remove_all(native, ec);
  // Errors go into ec instead of being thrown. If the folder cannot be made, the downloads have
  // nowhere to write and the pictures are simply not marked ready.
  std::filesystem::create_directories(native, ec);
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    count = shared->images.size();
  }
  for (size_t i = 0; i < count && shared->alive; ++i) {
    std::string url;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      url = shared->images[i].url;
    }
    const std::u16string path = folder + u"\\" + utils::Utf8ToWide(fmt::format("carousel_{}.png", i));
    // Any file of that name is removed first, so the existence check further down can only find
    // one written in this round.
    std::filesystem::remove(sysroot::ToNative(path), ec);
    const HttpResult r = CurlDownload(url, path, CurlLimits::Image());
    // Success needs no transfer error and a status from 1 to 399: 200 passes, 404 fails, and 0,
    // meaning no answer, fails too.
    const bool curl_ok = r.error_code == 0 && r.http_code > 0 && r.http_code < 400;
    if (!curl_ok) {
      KLOG("carousel image {} download failed: http {}, error {}", url, r.http_code, r.error_code);
      WinHttpDownload(url, path, {}, std::nullopt, kMaxImageBytes);
    }
    const bool ready = curl_ok && std::filesystem::exists(sysroot::ToNative(path), ec);
    // Path and ready flag change under one lock, so a reader never sees ready set beside an old
    // path. A failed picture does not stop the loop.
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->images[i].local_path = sysroot::ToNative(path).u16string();
    shared->images[i].ready = ready;
  }
}

void InstallWindow::Exec() {
  if (!CreateFrontWindow("install", 664, 480)) return;
  // With the engine already present no card is shown and no modal loop runs; ShowCompleteCard
  // carries straight on to the launch and Exit.
  if (IsEngineInstalledCached()) {
    KLOG("kestrio already install");
    ShowCompleteCard();
    return;
  }
  const bool automatic = g_config->install_mode.value_or(0) == 1;
  // The card must be set before the branches below: StartInstall uses it as the card to leave, and
  // UpdateInstallButton returns without doing anything unless the start or custom card is current.
  SetCardRef({kStartCard, automatic});
  ui_report::ReportStartCardExposure(true, automatic);
  if (automatic) {
    StartInstall();
  } else {
    ShowAppLogo();
    UpdateInstallButton(false);
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
  }
  ForceForeground(*this);
  ShowModal();
}

// Looks up the controls and fills them from g_config. A lookup can give null when the skin lacks a
// control, which is why the uses below and in most handlers check the pointer first.
void InstallWindow::InitWindow() {
  BindCommonControls();
  mini_btn_ = FindControl<ui::Button>("mini_btn");
  display_card_ = FindControl<ui::Container>("display_card");
  main_display_card_ = FindControl<ui::Container>("main_display_card");
  main_logo_card_ = FindControl<ui::Container>("main_logo_card");
  app_logo_card_ = FindControl<ui::Container>("app_logo_card");
  app_install_name_label_ = FindControl<ui::Label>("app_install_name_label");
  app_install_tips_label_ = FindControl<ui::Label>("app_install_tips_label");
  installing_display_card_ = FindControl<ui::Container>("installing_display_card");
  // Yields carousel_0_btn to carousel_3_btn; the click handler reads the index back out of the
  // same name.
  for (int i = 0; i < 4; ++i) carousel_btn_[i] = FindControl<ui::Button>(fmt::format("carousel_{}_btn", i));
  install_btn_ = FindControl<ui::Button>("install_btn");
  expand_btn_ = FindControl<ui::Button>("expand_btn");
  expand_label_ = FindControl<ui::Button>("expand_label");
  custom_install_card_ = FindControl<ui::Container>("custom_install_card");
  install_path_edit_ = FindControl<ui::Edit>("install_path_edit");
  browse_btn_ = FindControl<ui::Button>("browse_btn");
  start_menu_option_ = FindControl<ui::Option>("start_menu_option");
  desktop_link_option_ = FindControl<ui::Option>("desktop_link_option");
  auto_start_option_ = FindControl<ui::Option>("auto_start_option");
  feedback_icon_ = FindControl<ui::Button>("feedback_icon");
  feedback_label_ = FindControl<ui::Button>("feedback_label");
  install_complete_card_ = FindControl<ui::Container>("install_complete_card");
  complete_btn_ = FindControl<ui::Button>("complete_btn");

  if (auto* c = FindControl<ui::Control>("title_tag_label")) c->SetVisible(false);
  if (auto* c = FindControl<ui::Control>("main_logo_tag_label")) c->SetVisible(false);
  if (mini_btn_) mini_btn_->SetPadding({498, 16, 0, 0});
  if (install_path_edit_) install_path_edit_->SetText(utils::WideToUtf8(g_config->install_dir));
  if (start_menu_option_) start_menu_option_->Selected(g_config->create_start_menu_link.value_or(0) != 0);
  if (desktop_link_option_) desktop_link_option_->Selected(g_config->create_desktop_link.value_or(0) != 0);
  if (auto_start_option_) auto_start_option_->Selected(g_config->auto_start_market.value_or(0) != 0);
  // The skin's text must be saved before the first update overwrites it, because its "{}"
  // placeholder is needed again when the group number arrives later.
  if (feedback_label_) feedback_template_ = feedback_label_->GetText();
  UpdateFeedbackLabel();
}

bool InstallWindow::UsesAppLogo() const { return ShouldHandOverApp() && !IsPartnerSdkSource(); }

// Exactly one of the two logo cards is shown. The app's name and hint are filled in only for the
// app variant.
void InstallWindow::ShowAppLogo() {
  const bool app = UsesAppLogo();
  if (main_logo_card_) main_logo_card_->SetVisible(!app);
  if (app_logo_card_) app_logo_card_->SetVisible(app);
  if (!app) return;
  const std::string name = utils::WideToUtf8(app_name_);
  if (app_install_name_label_) app_install_name_label_->SetText(name);
  if (app_install_tips_label_) {
    app_install_tips_label_->SetText(fmt::format("安装{}，在电脑端使用{}", window_text::kEngineBrand, name));
  }
}

void InstallWindow::UpdateInstallButton(bool enabled) {
  const std::string card = GetCardRef().card_id;
  // The start and custom cards share this button. On other cards the call changes nothing, so a
  // late update cannot disturb the installing card.
  if ((card != kStartCard && card != kCustomCard) || !install_btn_) return;
  install_btn_->SetEnabled(enabled);
  const std::string base = UsesAppLogo() ? "img/main_app_btn_" : "img/main_btn_";
  if (enabled) {
    SetButtonImages(install_btn_, base + "normal.png", base + "hover.png");
  } else {
    SetButtonImages(install_btn_, base + "disable.png", base + "disable.png");
  }
  // While the button is enabled, its disabled picture is the normal one. The install click
  // disables the button directly, without this method, so it does not flash grey before the card
  // changes.
  install_btn_->SetDisabledImage(enabled ? base + "normal.png" : base + "disable.png");
  if (UsesAppLogo()) install_btn_->SetTextPadding({25, 0, 0, 0});
  install_btn_->SetTextColor(enabled ? 0xFFFFFFFF : 0xFFA9A9A9);
}

// Runs on the window thread. A message of a known kind counts as handled even if its payload is
// not of the expected type; in that case the state is just not applied.
void InstallWindow::HandleInstallMessage(ui::Message& message, bool& handled) {
  handled = false;
  if (message.msg == WM_INSTALL_STATE) {
    handled = true;
    if (auto* s = message.payload.Get<InstallStatus>()) OnState(*s);
  } else if (message.msg == WM_APP_STATE) {
    handled = true;
    if (auto* s = message.payload.Get<InstallerAppInstallState>()) OnAppState(*s);
  } else if (message.msg == WM_FEEDBACK_INFO) {
    handled = true;
    UpdateFeedbackLabel();
  }
}

void InstallWindow::OnFeedbackInfoReady() { UpdateFeedbackLabel(); }

// Builds the text from the saved template each time, so repeated calls are harmless. "Group {}"
// with number 123 becomes "Group 123"; only the first placeholder is replaced, and a template
// without one is shown unchanged.
void InstallWindow::UpdateFeedbackLabel() {
  if (!feedback_label_) return;
  std::string text = feedback_template_;
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, GetNubiGroupCfg().number);
  feedback_label_->SetText(text);
}

void InstallWindow::OnClickNotify(ui::Notification& n) {
  if (n.type == "timer") {
    // Both the id and the sender are checked, so other timers do not turn the carousel. Passing
    // index + 1 is fine at the last picture, since ShowCarouselImage wraps it.
    if (n.wparam == kCarouselTimerId && n.sender == installing_card_) ShowCarouselImage(carousel_index_ + 1);
    return;
  }
  if (n.type != "click" || !n.sender) return;
  const std::string& name = n.sender->GetName();
  if (name == "close_btn") {
    Close(1);
  } else if (name == "mini_btn") {
    ui_report::ReportClick(GetCardRef().card_id, "mini_btn");
    SendMessage(ui::kWmSysCommand, ui::kScMinimize);
  } else if (name == "install_btn") {
    // Disabled before the install starts, so a second click cannot start the task again.
    if (install_btn_) install_btn_->SetEnabled(false);
    StartInstall();
  } else if (name == "agreement_label") {
    OnClickLabelAgreement();
  } else if (name == "policy_label") {
    OnClickLabelPolicy();
  } else if (name == "authorize_option") {
    OnClickOptionAuthorize();
  } else if (name == "expand_btn" || name == "expand_label") {
    ui_report::ReportClick(kStartCard, "expand_btn");
    // Either expand control works as a toggle: from the start card it opens the custom card, from
    // any other card it asks for the start card.
    const std::string from = GetCardRef().card_id;
    SwitchCard(from, from == kStartCard ? kCustomCard : kStartCard, false);
  } else if (name == "browse_btn") {
    OnClickButtonBrowse();
  } else if (name.starts_with("carousel_") && name.ends_with("_btn") && name.size() == 14) {
    ShowCarouselImage(name[9] - '0');
  } else if (name == "start_menu_option") {
    OnClickOptionStartMenu();
  } else if (name == "desktop_link_option") {
    OnClickOptionDesktopLink();
  } else if (name == "auto_start_option") {
    OnClickOptionAutoStart();
  } else if (name == "feedback_icon" || name == "feedback_label") {
    FeedbackTipBox::Show(GetHWND(), GetCardRef().card_id, GetNubiGroupCfg());
    ui_report::ReportClick(kInstallingCard, name);
  }
}

void InstallWindow::OnClickOptionStartMenu() {
  // The handler expects the click to arrive before the option flips, so the negated state is the
  // new one. The two handlers below do the same, and StartInstall reads the options once more
  // before the task starts.
  const bool on = !start_menu_option_->IsSelected();
  g_config->create_start_menu_link = on ? 1 : 0;
  ui_report::ReportClick(kCustomCard, "start_menu_option", {{"setup", EnableText(on)}});
}

void InstallWindow::OnClickOptionDesktopLink() {
  const bool on = !desktop_link_option_->IsSelected();
  g_config->create_desktop_link = on ? 1 : 0;
  // Marks a choice made by clicking. StartInstall also writes create_desktop_link but leaves this
  // flag alone, so a value merely carried over from the settings can be told apart.
  g_config->desktop_link_user_choice = true;
  ui_report::ReportClick(kCustomCard, "desktop_link_option", {{"setup", EnableText(on)}});
}

void InstallWindow::OnClickOptionAutoStart() {
  const bool on = !auto_start_option_->IsSelected();
  g_config->auto_start_market = on ? 1 : 0;
  ui_report::ReportClick(kCustomCard, "auto_start_option", {{"setup", EnableText(on)}});
}

// Applies the control changes for the listed pairs of cards, reports the exposures and records the
// new card. A pair that is not listed changes only the record. The caller passes the current card
// as from; legacy only goes into the start card's report.
void InstallWindow::SwitchCard(const std::string& from, const std::string& to, bool legacy) {
  // Also keeps completion from running twice: once the complete card is current, a later finishing
  // event stops here.
  if (from == to) return;
  auto enter_installing = [&] {
    if (main_display_card_) main_display_card_->SetVisible(false);
    if (install_start_card_) install_start_card_->SetVisible(false);
    if (installing_display_card_) installing_display_card_->SetVisible(true);
    if (installing_card_) installing_card_->SetVisible(true);
    InitCarouselImage();
    // The timer is tied to the installing card, which the timer branch in OnClickNotify expects as
    // sender.
    if (installing_card_) GetPaintManager().SetTimer(installing_card_, kCarouselTimerId, kCarouselIntervalMs);
    ui_report::ReportStartCardExposure(false, legacy);
    ui_report::ReportInstallingCardExposure(true);
  };
  if (from == kStartCard && to == kCustomCard) {
    // The custom card opens below the start card, which stays visible; the window grows by 100,
    // from 480 to 580.
    ResizeClient(664, 580);
    if (main_card_) main_card_->SetBkImage("img/bkg_custom_install.png");
    SetButtonImages(expand_btn_, "img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png");
    if (custom_install_card_) custom_install_card_->SetVisible(true);
    ui_report::ReportCustomCardExposure(true);
  } else if (from == kCustomCard && to == kStartCard) {
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    SetButtonImages(expand_btn_, "img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png");
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    ui_report::ReportCustomCardExposure(false);
  } else if (from == kStartCard && to == kInstallingCard) {
    enter_installing();
  } else if (from == kCustomCard && to == kInstallingCard) {
    // The shared step ends the start card's exposure, as that card was still showing under the
    // custom options. The lines after it undo what opening the custom card added: height,
    // background, card and exposure.
    enter_installing();
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    if (custom_install_card_) custom_install_card_->SetVisible(false);
    ui_report::ReportCustomCardExposure(false);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    if (installing_card_) installing_card_->SetVisible(false);
    if (installing_display_card_) installing_display_card_->SetVisible(false);
    if (main_display_card_) main_display_card_->SetVisible(true);
    ui_report::ReportInstallingCardExposure(false);
    SetCardRef({to, false});
    ShowCompleteCard();
    // Returns early because ShowCompleteCard records the card itself and goes on to Exit; the
    // common line at the end would overwrite its record.
    return;
  }
  SetCardRef({to, false});
}

void InstallWindow::StartInstall() {
  const bool automatic = g_config->install_mode.value_or(0) == 1;
  SwitchCard(GetCardRef().card_id, kInstallingCard, automatic);
  // The controls have the last word over the earlier settings, and a missing control leaves its
  // setting as it was. All of this must be done before StartTask, since the task runs on another
  // thread with these settings.
  if (install_path_edit_) g_config->install_dir = utils::Utf8ToWide(install_path_edit_->GetText());
  if (desktop_link_option_) g_config->create_desktop_link = desktop_link_option_->IsSelected() ? 1 : 0;
  if (start_menu_option_) g_config->create_start_menu_link = start_menu_option_->IsSelected() ? 1 : 0;
  if (auto_start_option_) g_config->auto_start_market = auto_start_option_->IsSelected() ? 1 : 0;
  StartTask();
  ui_report::ReportClick(kStartCard, "install_btn",
                         {{"setup_create_start_menu_link", EnableText(g_config->create_start_menu_link.value_or(0))},
                          {"setup_create_desktop_link", EnableText(g_config->create_desktop_link.value_or(0))},
                          {"setup_auto_start_market", EnableText(g_config->auto_start_market.value_or(0))}});
}

// The nearest existing folder on the way to the path in the field, so the chooser opens where the
// install would go; the system drive's root when nothing of it exists.
std::string InstallWindow::ChooserStartFolder() const {
  std::u16string win = install_path_edit_ ? utils::Utf8ToWide(install_path_edit_->GetText()) : g_config->install_dir;
  std::error_code ec;
  // Drops one trailing part per round. For C:\Games\New, where only C:\Games exists, the first
  // test fails, the cut leaves C:\Games, and that is returned. A rest without a backslash, such as
  // "C:", ends the loop.
  while (!win.empty()) {
    const std::filesystem::path native = sysroot::ToNative(win);
    if (std::filesystem::is_directory(native, ec)) return native.string();
    const auto cut = win.find_last_of(u'\\');
    if (cut == std::u16string::npos) break;
    win.resize(cut);
  }
  return sysroot::ToNative(u"C:\\").string();
}

// Changes only the text in the path field; g_config->install_dir follows when StartInstall reads
// the field. A cancelled choice, or a folder that cannot be made, leaves the field alone.
void InstallWindow::OnClickButtonBrowse() {
  ui_report::ReportClick(kCustomCard, "browse_btn");
  const std::optional<std::string> chosen = ui::PickFolder(this, ChooserStartFolder());
  if (!chosen || chosen->empty()) {
    KLOG("folder choice cancelled");
    return;
  }
  std::error_code ec;
  const std::filesystem::path native(*chosen);
  if (!std::filesystem::is_directory(native, ec) && !std::filesystem::create_directories(native, ec)) {
    KLOG("chosen folder {} cannot be made: {}", *chosen, ec.message());
    return;
  }
  // The chooser works with native paths, while the field and the drive checks need the Windows
  // form. An empty result stops here, as the drive letter is taken from its first character.
  const std::u16string win = sysroot::FromNativeW(native);
  KLOG("folder chosen: {} ({})", *chosen, utils::WideToUtf8(win));
  if (win.empty()) return;
  std::u16string candidate = win;
  if (!candidate.ends_with(u"\\")) candidate += u"\\";
  candidate += u"Kestrio";
  const char16_t drive = win[0];
  const window_text::FolderAdvice advice = window_text::JudgeFolder(
      drive, env::IsUsbDrive(drive), env::IsNtfsOrRefs(drive), g_config->ssd_install_drive, g_config->ssd_drives);
  // Taking the path and showing advice are separate results, so a folder can be accepted and still
  // bring up a message, or be refused with one.
  if (advice.take_path && install_path_edit_) install_path_edit_->SetText(utils::WideToUtf8(candidate));
  if (!advice.card.empty()) {
    KLOG("folder advice {} for {}", advice.card, utils::WideToUtf8(win));
    TinyMessageBox::Show(GetHWND(), advice.card, GetCardRef().card_id,
                         utils::Utf8ToWide(window_text::kFolderAdviceTitle), utils::Utf8ToWide(advice.text),
                         GetNubiGroupCfg(), u"确定", u"");
  }
}

// Sets the first picture for the moment the installing card appears, leaving the index and the dot
// buttons as they are.
void InstallWindow::InitCarouselImage() {
  std::string image;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    image = window_text::CarouselImageFor(0, shared_->images);
  }
  if (display_card_) display_card_->SetBkImage(image);
}

void InstallWindow::ShowCarouselImage(int index) {
  // The old dot is switched off before the new one is lit, so choosing the picture already shown
  // still ends with its dot lit.
  if (carousel_btn_[carousel_index_]) carousel_btn_[carousel_index_]->SetNormalImage("img/carousel_disable_btn.png");
  // Wraps in both directions: 4 becomes 0, and -1 becomes 3, because the added 4 lifts C++'s
  // negative remainder.
  const int i = ((index % 4) + 4) % 4;
  if (carousel_btn_[i]) carousel_btn_[i]->SetNormalImage("img/carousel_enable_btn.png");
  std::string image;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // The name is copied out under the lock and the control is set after it, so the download
    // thread is not held up by the drawing side.
    image = window_text::CarouselImageFor(i, shared_->images);
  }
  if (display_card_) display_card_->SetBkImage(image);
  carousel_index_ = i;
}

void InstallWindow::ShowFailure(const std::string& text) { ShowFailureText(text); }

// Handles the engine's states on the window thread. The close button is locked when installing
// begins and released on installed, finished, failed or removed, so each way out gives it back.
void InstallWindow::OnState(const InstallStatus& status) {
  const double w = progress_weight_;
  switch (status.state) {
    case kDownloading: {
      ShowDownloadProgress(status);
      break;
    }
    case kBeginInstall:
      LockCloseButton(true);
      break;
    case kInstalling:
      ShowInstallingComponent(status);
      // The bar jumps to the end of the engine's share: 18 with a weight of 0.18, 100 with a
      // weight of 1.0.
      if (installing_progress_) installing_progress_->SetValue(static_cast<int>(w * 100));
      break;
    case kInstalled:
      LockCloseButton(false);
      break;
    case kFinish:
      LockCloseButton(false);
      // When an app is to follow with priority 1, the store is launched and completion waits until
      // it exits. In the other cases the complete card comes at once.
      if (ShouldHandOverApp() && g_config->install_priority.value_or(0) == 1) {
        LaunchStoreInstallApp(static_cast<uint32_t>(g_config->channel_id.value_or(0)), g_config->app_id.value_or(""),
                              g_config->app_type.value_or(0), GetApkChannel());
        StartWaitStoreExitThenComplete();
      } else {
        SwitchCard(GetCardRef().card_id, kCompleteCard, false);
      }
      break;
    case kError:
    case kRemoved:
      LockCloseButton(false);
      ShowFailure(window_text::EngineFailureText(g_config->error_code));
      ui_report::ReportInstallError();
      break;
    default:
      break;
  }
}

// The detached thread only waits and looks for the process. Controls and settings are touched in
// the task posted to the window thread, not on this one.
void InstallWindow::StartWaitStoreExitThenComplete() {
  std::shared_ptr<Shared> shared = shared_;
  const ui::WindowHandle window = GetHWND();
  process::StartThread([this, shared, window] {
    // Waits in short steps so the thread ends soon after the window is gone.
    auto wait = [&](std::chrono::milliseconds d) {
      // The steady clock keeps the wait correct if the system time is changed. The result is false
      // once the window is gone, which ends the callers' loops.
      const auto until = std::chrono::steady_clock::now() + d;
      while (shared->alive && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return shared->alive.load();
    };
    // Gives the store time to start, so that its absence is not taken for an exit. With the loop's
    // own wait, the first look comes after about 10 seconds.
    if (!wait(std::chrono::seconds(5))) return;
    while (wait(std::chrono::seconds(5))) {
      if (utils::FindProcessId(u"KestrioStore.exe") == 0) break;
    }
    if (!shared->alive) return;
    ui::PostTask(window, [this] {
      // Cleared before the switch, because the switch runs the whole completion through to Exit
      // and should find the value already at 0.
      g_config->install_priority = 0;
      SwitchCard(GetCardRef().card_id, kCompleteCard, false);
    });
  }).detach();
}

// Follows the app's part of the run after the engine. A state that is not listed is ignored.
void InstallWindow::OnAppState(const InstallerAppInstallState& s) {
  const std::string name = s.is_installing_engine ? "虚拟化组件" : utils::WideToUtf8(app_name_);
  const std::string& st = s.state;
  if (st == "app_downloading") {
    ShowAppDownloadProgress(s.progress, name);
  } else if (st == "app_download_complete") {
    if (installing_precent_label_) {
      // An app of type 1 shows the starting text in place of a finished download at 100 percent.
      installing_precent_label_->SetText(g_config->app_type.value_or(0) == 1
                                             ? std::string(window_text::kStartingBoxText)
                                             : window_text::DownloadingText(100.0, name));
    }
  } else if (st == "app_install_start" || st == "app_installing") {
    if (installing_precent_label_) installing_precent_label_->SetText(window_text::InstallingText(name));
  } else if (st == "app_download_error" || st == "app_install_error") {
    // A failed app does not fail the run: the priority is dropped and the window completes as it
    // would for the engine alone.
    g_config->install_priority = 0;
    SwitchCard(GetCardRef().card_id, kCompleteCard, false);
  } else if (st == "app_install_complete") {
    SwitchCard(GetCardRef().card_id, kCompleteCard, false);
  } else if (st == "app_download_pause" || st == "app_download_removed" || st == "kestrio_store_exit") {
    // Pausing, removing the download or leaving the store closes the window without the complete
    // card, so no links are made and nothing is launched from here.
    Close(1);
  }
}

// Does not wait for a click: it records the card, reports it, creates the links and then runs the
// complete button's handler itself. Exec calls it directly when the engine was already installed.
void InstallWindow::ShowCompleteCard() {
  SetCardRef({kCompleteCard, true});
  ui_report::ReportCompleteCardExposure(true, true);
  CreateLinksAfterInstall();
  OnClickButtonComplete();
}

void InstallWindow::OnClickButtonComplete() {
  ui_report::ReportClickLegacy(kCompleteCard, "complete_btn", true);
  // A type of 0 launches nothing. Otherwise the first match wins: a configured protocol, then the
  // app to hand over, then the plain market.
  if (g_config->pullup_type.value_or(0) != 0) {
    const std::string protocol = g_config->client_pseudo_protocol.value_or("");
    if (!protocol.empty()) {
      LaunchMarketWithProtocol(protocol);
    } else if (ShouldHandOverApp()) {
      LaunchMarketForApp();
    } else {
      DirectlyLaunchMarket();
    }
  }
  // Reached with or without a launch, and last, because it hides the window and ends the run.
  Exit();
}
