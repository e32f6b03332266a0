#include "wrapper/install_ui.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/logger.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "global_config.h"
#include "platform/process/thread.h"
#include "platform/sysroot/sysroot.h"
#include "wrapper/tiny_message_box.h"
#include "wrapper/window_texts.h"

// What the fetch thread shares with the window: it outlives whichever of the two ends last. The
// thread reaches the window only by posting to its handle; the window object is named here only
// while it is alive, and only the window thread reads that name.
struct InstallUI::FeedbackShared {
  // Guards all the fields below.
  std::mutex mutex;
  feedback::NubiGroupCfg cfg;
  bool fetched = false;
  // 0 before BindCommonControls has run and again after the window object is destroyed; the fetch
  // thread posts nothing then.
  ui::WindowHandle window = 0;
  InstallUI* self = nullptr;
};

namespace {

constexpr char kAgreementPath[] = "/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740";
constexpr char kPolicyPath[] = "/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c";

// Gives null, with a log line, when the skin has no such control of type T. The result has to be
// tested before use, as the methods below do.
template <class T>
T* Bind(const ui::WindowImplBase& window, const char* name) {
  T* control = window.FindControl<T>(name);
  if (!control) KLOG("control {} of class {} missing from {}", name, typeid(T).name(), window.GetWindowClassName());
  return control;
}

void OpenPage(const std::string& url) {
  const uint32_t error = utils::ShellExecuteAndWait(utils::Utf8ToWide(url), u"", false, u"");
  if (error != 0) KLOG("page not opened, error {}: {}", error, url);
}

}  // namespace

// On the window thread: the settings are in, tell the window when it is still there.
static void DeliverFeedbackInfo(const std::shared_ptr<InstallUI::FeedbackShared>& shared, ui::WindowHandle window);

InstallUI::InstallUI() : feedback_(std::make_shared<FeedbackShared>()) {
  InitIpc();
  const std::string name = g_config->display_name.value_or("");
  app_name_ = name.empty() ? std::u16string(u"ZanthemPindora") : utils::Utf8ToWide(name);
  feedback_->cfg = feedback::DefaultNubiGroupCfg();
  try {
    process::StartThread([shared = feedback_] {
      feedback::NubiGroupCfg cfg = feedback::FetchNubiGroupCfg();
      ui::WindowHandle window = 0;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->cfg = std::move(cfg);
        shared->fetched = true;
        window = shared->window;
      }
      if (window) DeliverFeedbackInfo(shared, window);
    }).detach();
  } catch (const std::system_error& e) {
    KLOG("support group fetch not started: {}", e.what());
  }
}

InstallUI::~InstallUI() {
  std::lock_guard<std::mutex> lock(feedback_->mutex);
  // A delivery task already posted finds null here and does nothing.
  feedback_->self = nullptr;
  feedback_->window = 0;
}

static void DeliverFeedbackInfo(const std::shared_ptr<InstallUI::FeedbackShared>& shared, ui::WindowHandle window) {
  ui::PostTask(window, [shared] {
    InstallUI* self;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      self = shared->self;
    }
    // Called after the lock is released: a handler that asks for GetNubiGroupCfg takes the same
    // mutex, which is not recursive, and would deadlock.
    if (self) self->OnFeedbackInfoReady();
  });
}

void InstallUI::BindCommonControls() {
  main_card_ = Bind<ui::Container>(*this, "main_card");
  close_btn_ = Bind<ui::Button>(*this, "close_btn");
  install_start_card_ = Bind<ui::Container>(*this, "install_start_card");
  authorize_option_ = Bind<ui::Option>(*this, "authorize_option");
  agreement_label_ = Bind<ui::Button>(*this, "agreement_label");
  policy_label_ = Bind<ui::Button>(*this, "policy_label");
  installing_card_ = Bind<ui::Container>(*this, "installing_card");
  installing_precent_label_ = Bind<ui::Label>(*this, "installing_precent_label");
  installing_progress_ = Bind<ui::Progress>(*this, "installing_progress");

  bool fetched;
  {
    std::lock_guard<std::mutex> lock(feedback_->mutex);
    // The handle has to be valid by now, so this must not run before the window is created.
    feedback_->window = GetHWND();
    feedback_->self = this;
    fetched = feedback_->fetched;
  }
  // Fetched before the window existed: tell it once its initialisation is over.
  if (fetched) DeliverFeedbackInfo(feedback_, GetHWND());
}

CardRef InstallUI::GetCardRef() const {
  // Returns a copy, so the caller can go on using the card while another thread replaces it.
  std::lock_guard<std::mutex> lock(card_mutex_);
  return card_;
}

void InstallUI::SetCardRef(CardRef card) {
  std::lock_guard<std::mutex> lock(card_mutex_);
  card_ = std::move(card);
}

feedback::NubiGroupCfg InstallUI::GetNubiGroupCfg() const {
  std::lock_guard<std::mutex> lock(feedback_->mutex);
  return feedback_->cfg;
}

// Unlocking takes effect at once and leaves a running timer alone. The timer is started by the
// first lock only: close_timer_started_ is never reset, so a later lock gets no timer of its own
// and lasts until it is lifted or the first timer fires.
void InstallUI::LockCloseButton(bool lock) {
  if (close_btn_) {
    close_btn_->SetVisible(!lock);
    close_btn_->SetEnabled(!lock);
  }
  close_locked_ = lock;
  if (!lock || close_timer_started_ || !close_btn_) return;
  // An engine without components still gets one period: a zero interval would never fire.
  const size_t components = engine() ? std::max<size_t>(engine()->components.size(), 1) : 1;
  // Three components give 60000 ms. The product is formed in 64 bits and capped, because from
  // 214749 components on it would wrap in 32 bits and could end the lock far too early.
  const uint64_t interval = std::min<uint64_t>(uint64_t{kCloseLockPerComponentMs} * components, UINT32_MAX);
  GetPaintManager().SetTimer(close_btn_, close_timer_id_, static_cast<uint32_t>(interval));
  close_timer_started_ = true;
}

void InstallUI::Notify(ui::Notification& n) {
  // The derived window sees each notification first, timer events included, so it has to check the
  // type itself.
  OnClickNotify(n);
  if (n.type == "timer" && close_btn_ && n.sender == close_btn_ && n.wparam == close_timer_id_) {
    // The button comes back even when the engine never reports the end of the install stage.
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    close_locked_ = false;
    // Stopping the timer makes it fire once; left running, it would lift a later lock at its next
    // tick.
    GetPaintManager().KillTimer(close_btn_, close_timer_id_);
  }
  WindowImplBase::Notify(n);
}

// Setting handled to true swallows the close and keeps the window; false lets the close go on. A
// locked button blocks every close request that arrives here, not just a click on the button.
intptr_t InstallUI::OnClose(uintptr_t, intptr_t, bool& handled) {
  if (close_locked_) {
    handled = true;
    return 0;
  }
  // Exit posts a close of its own, which comes back through here; with the flag set it passes
  // without a second question or a second click report.
  if (exit_flag()) {
    handled = false;
    return 0;
  }
  // One copy serves both the click report and the question, so they name the same card even if the
  // current card changes while the box is open.
  const CardRef card = GetCardRef();
  ui_report::ReportClick(card.card_id, "close_btn");
  if (ShowQuitConfirm(card)) {
    Exit();
    handled = false;
  } else {
    handled = true;
  }
  return 0;
}

intptr_t InstallUI::HandleCustomMessage(ui::Message& message, bool& handled) {
  HandleInstallMessage(message, handled);
  return 0;
}

bool InstallUI::ShowQuitConfirm(const CardRef& card) {
  const std::string name =
      g_config->install_priority.value_or(0) != 0 ? g_config->display_name.value_or("") : std::string("ZanthemPindora");
  const std::u16string text = u"确定要退出安装" + utils::Utf8ToWide(name) + u"程序吗？";
  // Any other result, such as closing the box without a choice, counts as staying.
  return TinyMessageBox::Show(GetHWND(), "quit_install_card", card.card_id, u"退出安装", text, GetNubiGroupCfg(),
                              u"退出", u"取消") == TinyMessageBox::kResultConfirm;
}

void InstallUI::Exit() {
  ShowWindow(false);
  // The qualified call ends the engine's run; an unqualified one would call this override again
  // without end.
  InstallWrapper::Exit();
  Close(1);
  // Reads the card only now, so the report names the card that is current after the run has ended.
  ui_report::ReportCardExposureEnd(GetCardRef());
}

void InstallUI::NotifyState(const InstallStatus& status) {
  // The payload is made from the status itself, so the caller's record need not outlive this call.
  ui::PostMessage(GetHWND(), ui::Message{WM_INSTALL_STATE, 0, 0, ui::Payload::Make(status)});
}

void InstallUI::NotifyAppState(const InstallerAppInstallState& state) {
  ui::PostMessage(GetHWND(), ui::Message{WM_APP_STATE, 0, 0, ui::Payload::Make(state)});
}

void InstallUI::ForceForeground(ui::WindowImplBase& window) {
  // Showing with the focus raises the window and asks for the input focus.
  window.ShowWindow(true, true);
}

std::string InstallUI::AgreementUrl() { return "https://" + sysroot::Setting("rules_host") + kAgreementPath; }

std::string InstallUI::PolicyUrl() { return "https://" + sysroot::Setting("privacy_host") + kPolicyPath; }

void InstallUI::OnClickOptionAuthorize() {
  if (!authorize_option_) return;
  // An option still unselected at this point gives true: the install button is enabled and
  // "enable" is reported.
  const bool checked = !authorize_option_->IsSelected();  // the option toggles after its click
  g_config->authorize_option_checked = checked;
  UpdateInstallButton(checked);
  ui_report::ReportClick("install_start_card", "authorize_option", {{"setup", checked ? "enable" : "disable"}});
}

void InstallUI::OnClickLabelAgreement() {
  ui_report::ReportClick("install_start_card", "terms_label");
  OpenPage(AgreementUrl());
}

void InstallUI::OnClickLabelPolicy() {
  ui_report::ReportClick("install_start_card", "terms_label");
  OpenPage(PolicyUrl());
}

bool InstallUI::CreateFrontWindow(std::string_view what, int width, int height) {
  // The title goes back to UTF-8 here, since app_name_ is kept as UTF-16.
  if (!Create(0, utils::WideToUtf8(app_name_), width, height)) {
    KLOG("{} window not created: {}, exit code {}", what, LastError(), ui::kExitNoDisplay);
    g_config->error_code = ui::kExitNoDisplay;
    return false;
  }
  SetIcon(101);
  CenterWindow();
  return true;
}

void InstallUI::ShowDownloadProgress(const InstallStatus& status) {
  // The weight scales the engine's share of the bar, and ShowAppDownloadProgress uses the same
  // weight for the rest. Both must see one unchanged value during a run, or the bar would jump
  // between the two stages.
  const double p = window_text::EngineDownloadPercent(status.percent, progress_weight_);
  if (installing_precent_label_) {
    installing_precent_label_->SetText(
        window_text::DownloadingText(p, window_text::ComponentDisplayName(status.component_type)));
  }
  // The bar takes whole numbers and the cast cuts the fraction off: 37.9 shows as 37, while the
  // text is made from the full value.
  if (installing_progress_) installing_progress_->SetValue(static_cast<int>(p));
}

void InstallUI::ShowAppDownloadProgress(const std::string& progress, const std::string& name) {
  const auto q = window_text::AppDownloadPercent(progress, progress_weight_);
  // Tested before any control is touched, so a malformed progress leaves the last text and bar
  // position standing.
  if (!q) {
    KLOG("app progress {} is not a fraction", progress);
    return;
  }
  if (installing_precent_label_) installing_precent_label_->SetText(window_text::DownloadingText(*q, name));
  if (installing_progress_) installing_progress_->SetValue(static_cast<int>(*q));
}

void InstallUI::ShowInstallingComponent(const InstallStatus& status) {
  if (!installing_precent_label_) return;
  installing_precent_label_->SetText(
      window_text::InstallingText(window_text::ComponentDisplayName(status.component_type)));
}

void InstallUI::ShowFailureText(const std::string& text) {
  if (!installing_precent_label_) return;
  installing_precent_label_->SetText(text);
  // None of the other text methods here sets the colour back, so a text shown after a failure
  // keeps the failure colour unless the window resets it.
  installing_precent_label_->SetTextColor(window_text::kFailureColor);
}
