/*
 * Asks the user about one app, then follows the engine and the store client on a single progress
 * card. The constructor fetches the app's name and icon before the window exists, and Exec either
 * waits for the confirm button or takes the same confirm path by itself. From there engine states
 * reach OnState and app states reach OnAppState as window messages. Both meet in FinishSdkInstall,
 * where install_priority decides whether the window closes or stays for the app's own install.
 * progress_weight_ and download_seen_ keep the one bar consistent across these phases.
 */
#include "wrapper/sdk_window.h"

#include <filesystem>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "common/app_detail.h"
#include "common/http/http_functions.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "tool/launch_market.h"
#include "wrapper/window_texts.h"

namespace {

constexpr const char* kStartCard = "install_start_card";
constexpr const char* kInstallingCard = "installing_card";

// The icon is network data: it is used only when the image library decodes it as an image.
bool DecodesAsImage(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    KLOG("app icon {} not decoded: {}", path, error ? error->message : "unknown");
    if (error) g_error_free(error);
    return false;
  }
  // Only the decoding matters here; the picture is dropped, and SetStartTexts later gives the
  // label the file's path.
  g_object_unref(pixbuf);
  return true;
}

}  // namespace

SdkWindow::SdkWindow() {
  LoadAppInfo();
  if (IsEngineInstalledCached()) {
    progress_weight_ = 1.0;
  } else {
    // With priority 1 the engine gets only 60 percent of the bar, and the rest is left for the app
    // states that follow: an engine install at 50 percent shows as 30.
    progress_weight_ = g_config->install_priority.value_or(0) == 1 ? 0.6 : 1.0;
  }
}

SdkWindow::~SdkWindow() = default;

// Runs its requests on the calling thread. Each early return leaves icon_path_ empty, which keeps
// the skin's image; the display name is stored before the icon is tried, so it survives a failed
// download.
void SdkWindow::LoadAppInfo() {
  const std::string app_id = g_config->app_id.value_or("");
  if (app_id.empty() || app_id.starts_with("com.dudivizu.install.")) return;
  const std::optional<AppDetail> detail = GetAppDetail(app_id);
  if (!detail) return;
  g_config->display_name = detail->app_name;
  // The app id names a file here: one safe path segment, never a path of its own.
  const std::u16string path = PathsConfig::Instance().TempSubDir(TempDirKind::kInstallResources) + u"\\" +
                              utils::Utf8ToWide(window_text::SafePathSegment(app_id) + ".png");
  const auto native = sysroot::ToNative(path);
  // Takes the errors of the file calls instead of an exception; a folder that could not be made
  // shows up in the check after the download.
  std::error_code ec;
  std::filesystem::create_directories(native.parent_path(), ec);
  const HttpResult r = CurlDownload(detail->downloader_icon, path, CurlLimits::Image());
  // A status of 0 counts as a failure as well as 400 and above, and the file must really exist
  // even when the download reports no error.
  if (r.error_code != 0 || r.http_code >= 400 || r.http_code == 0 || !std::filesystem::exists(native, ec)) {
    KLOG("app icon {} download failed: http {}, error {}", detail->downloader_icon, r.http_code, r.error_code);
    return;
  }
  if (!DecodesAsImage(native.string())) return;
  icon_path_ = native.string();
}

void SdkWindow::Exec() {
  if (!CreateFrontWindow("partner", kWidth, kHeight)) return;
  // The user is asked only when the engine is absent and install_mode is not 1; otherwise the
  // start card is reported as legacy and confirmed at once.
  if (!IsEngineInstalledCached() && g_config->install_mode.value_or(0) != 1) {
    SetCardRef({kStartCard, false});
    ui_report::ReportSdkStartCardExposure(true, false);
  } else {
    SetCardRef({kStartCard, true});
    ui_report::ReportSdkStartCardExposure(true, true);
    // Runs before ShowModal, so the task thread may already be working when the modal loop starts.
    OnClickButtonConfirm(true);
  }
  ForceForeground(*this);
  ShowModal();
}

void SdkWindow::InitWindow() {
  BindCommonControls();
  title_label_ = FindControl<ui::Label>("title_label");
  content_label_ = FindControl<ui::Label>("content_label");
  app_label_ = FindControl<ui::Label>("app_label");
  app_name_label_ = FindControl<ui::Label>("app_name_label");
  cancel_btn_ = FindControl<ui::Button>("cancel_btn");
  confirm_btn_ = FindControl<ui::Button>("confirm_btn");
  // Must follow the lookups above, because the texts go to the labels just found and a null label
  // is skipped.
  SetStartTexts();
}

void SdkWindow::SetStartTexts() {
  const std::string name = utils::WideToUtf8(app_name_);
  if (title_label_) title_label_->SetText(fmt::format("是否安装【{}】", name));
  if (content_label_) {
    content_label_->SetText(fmt::format("电脑上运行【{}】需由{}提供移动应用引擎服务", name, window_text::kEngineBrand));
  }
  if (app_name_label_) app_name_label_->SetText(name);
  if (!icon_path_.empty() && app_label_ && !app_label_->SetBkImage(icon_path_)) {
    app_label_->SetBkImage("img/sdk_pdr.png");  // the skin's image stays when the file will not load
  }
}

void SdkWindow::SetInstallingTexts() {
  const std::string name = utils::WideToUtf8(app_name_);
  if (title_label_) title_label_->SetText(fmt::format("【{}】安装中", name));
  if (content_label_) content_label_->SetText(fmt::format("移动应用引擎服务由{}提供", window_text::kEngineBrand));
}

void SdkWindow::UpdateInstallButton(bool enabled) {
  if (!confirm_btn_) return;
  confirm_btn_->SetEnabled(enabled);
  const std::string normal = enabled ? "img/sdk_confirm_btn_normal.png" : "img/sdk_confirm_btn_disable.png";
  // Serves for both hot and pushed. When disabled, all four slots get the same picture, so the
  // pointer changes nothing on the button.
  const std::string hot = enabled ? "img/sdk_confirm_btn_hover.png" : "img/sdk_confirm_btn_disable.png";
  confirm_btn_->SetNormalImage(normal);
  confirm_btn_->SetHotImage(hot);
  confirm_btn_->SetPushedImage(hot);
  confirm_btn_->SetDisabledImage(normal);
  // A disabled button's caption is drawn in the layout's disabledtextcolor, so it looks the same
  // disabled by the layout or here; the grey below shows only with a layout that gives none.
  confirm_btn_->SetTextColor(enabled ? 0xFFFFFFFF : 0xFFA9A9A9);
}

void SdkWindow::HandleInstallMessage(ui::Message& message, bool& handled) {
  handled = false;
  if (message.msg == WM_INSTALL_STATE) {
    // Set before the payload is read, so a message of this kind counts as handled even when it
    // carries no matching payload.
    handled = true;
    if (auto* s = message.payload.Get<InstallStatus>()) OnState(*s);
  } else if (message.msg == WM_APP_STATE) {
    handled = true;
    if (auto* s = message.payload.Get<InstallerAppInstallState>()) OnAppState(*s);
  }
}

void SdkWindow::OnClickNotify(ui::Notification& n) {
  if (n.type != "click" || !n.sender) return;
  const std::string& name = n.sender->GetName();
  if (name == "close_btn") {
    Close(1);
  } else if (name == "authorize_option") {
    OnClickOptionAuthorize();
  } else if (name == "cancel_btn") {
    ui_report::ReportClick(kStartCard, "cancel_btn");
    Exit();
  } else if (name == "confirm_btn") {
    OnClickButtonConfirm(false);
  } else if (name == "agreement_label") {
    OnClickLabelAgreement();
  } else if (name == "policy_label") {
    OnClickLabelPolicy();
  }
}

// The order decides: a non-empty protocol wins even if ShouldHandOverApp would also be true.
// LaunchMarketAfterInstall makes the same choice, so a change here concerns both.
void SdkWindow::LaunchStore() {
  const std::string protocol = g_config->client_pseudo_protocol.value_or("");
  if (!protocol.empty()) {
    LaunchMarketWithProtocol(protocol);
  } else if (ShouldHandOverApp()) {
    LaunchMarketForApp();
  } else {
    DirectlyLaunchMarket();
  }
}

void SdkWindow::OnClickButtonConfirm(bool legacy) {
  ui_report::ReportClickLegacy(kStartCard, "confirm_btn", legacy);
  // Ends the start card's exposure with the same legacy value it began with, before the card
  // reference moves to the installing card.
  ui_report::ReportSdkStartCardExposure(false, legacy);
  SetCardRef({kInstallingCard, false});
  SetInstallingTexts();
  if (install_start_card_) install_start_card_->SetVisible(false);
  if (installing_card_) installing_card_->SetVisible(true);
  ui_report::ReportSdkInstallingCardExposure(true);
  if (!IsEngineInstalledCached()) {
    StartTask();
  } else {
    // With the engine present no task thread starts, so progress can come only from the store
    // client's app states.
    LaunchStore();
  }
}

void SdkWindow::ShowInstallFailed() { ShowFailureText("安装失败，请重新尝试下载"); }

void SdkWindow::OnState(const InstallStatus& status) {
  const double w = progress_weight_;
  switch (status.state) {
    case kDownloading: {
      // Stays set for the rest of the run, so that the install percent does not move the bar after
      // a download has filled it.
      download_seen_ = true;
      ShowDownloadProgress(status);
      break;
    }
    case kBeginInstall:
      // The close button stays locked until one of the installed, finish, error or removed states
      // releases it; a new final state needs the same release.
      LockCloseButton(true);
      break;
    case kInstalling:
      ShowInstallingComponent(status);
      // Without a download phase the install percent drives the bar: 50 with weight 0.6 gives 30,
      // an absent percent gives 0, and the cast drops any fraction.
      if (!download_seen_ && installing_progress_) {
        installing_progress_->SetValue(static_cast<int>(status.percent.value_or(0) * w));
      }
      break;
    case kInstalled:
      LockCloseButton(false);
      break;
    case kFinish:
      LockCloseButton(false);
      FinishSdkInstall(true);
      break;
    case kError:
    case kRemoved:
      LockCloseButton(false);
      ShowInstallFailed();
      ui_report::ReportInstallError();
      break;
    default:
      break;
  }
}

void SdkWindow::OnAppState(const InstallerAppInstallState& s) {
  if (s.app_id != g_config->app_id.value_or("")) return;
  const int32_t type = s.app_type.value_or(0);
  std::string name = utils::WideToUtf8(app_name_);
  // While the store client installs an engine for the app, the text names that component instead
  // of the app; an absent type counts as 0 and takes the second name.
  if (s.is_installing_engine) name = (type == 2 || type == 3) ? "Murmex小程序组件" : "虚拟化组件";
  const std::string& st = s.state;
  if (st == "app_downloading") {
    ShowAppDownloadProgress(s.progress, name);
  } else if (st == "app_download_complete") {
    if (installing_precent_label_) {
      installing_precent_label_->SetText(g_config->app_type.value_or(0) == 1
                                             ? std::string(window_text::kStartingBoxText)
                                             : window_text::InstallingText(name));
    }
    if (s.engine_name.value_or("") == "MXApp") {
      if (installing_progress_) installing_progress_->SetValue(100);
      // Passes false because this state comes from the store client, which therefore needs no
      // start; the mark and the links are still handled.
      FinishSdkInstall(false);
    }
  } else if (st == "app_install_start" || st == "app_installing") {
    if (installing_precent_label_) installing_precent_label_->SetText(window_text::InstallingText(name));
    // The bar is simply full during the app's install, as no percentage is read in these states.
    if (installing_progress_) installing_progress_->SetValue(100);
  } else if (st == "app_install_complete") {
    ui_report::ReportSdkInstallingCardExposure(false);
    Exit();
  } else if (st == "app_download_error" || st == "app_install_error" || st == "app_download_pause" ||
             st == "app_download_removed" || st == "kestrio_store_exit") {
    // A paused or removed download and the store client's exit count as failures too. Only the
    // text changes; the window stays open.
    ShowInstallFailed();
  }
}

void SdkWindow::FinishSdkInstall(bool launch) {
  utils::MarkFlag(u"vevid.sdk.mark").Set();
  if (launch) LaunchStore();
  CreateLinksAfterInstall();
  // With priority 1 the window stays open after the engine's finish, and app_install_complete
  // later ends the exposure and the run. With another value both happen here.
  if (g_config->install_priority.value_or(0) != 1) {
    ui_report::ReportSdkInstallingCardExposure(false);
    Exit();
  }
}
