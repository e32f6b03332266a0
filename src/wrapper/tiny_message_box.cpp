/*
 * Asks one modal question and returns the code of the control that ended it. Show owns the box for
 * its whole life: it reports the exposure, creates the window, fills in texts and group, and
 * blocks in ShowModal. Meanwhile Notify turns clicks into a result code and a click report. The
 * destructor reports the end of the exposure as Show returns, so begin and end pair up even when
 * the window could not be created.
 */
#include "wrapper/tiny_message_box.h"

#include <memory>

#include "common/logger.h"
#include "common/utils/text.h"
#include "global_config.h"
#include "wrapper/box_text.h"
#include "wrapper/ui_report.h"

namespace {

// Allocated once and never freed, so the hook has no destructor to run at process exit. It may
// hold an empty function, which callers must test for.
std::function<void(TinyMessageBox&)>& ShownHook() {
  static auto* hook = new std::function<void(TinyMessageBox&)>();
  return *hook;
}

}  // namespace

namespace box_text {

std::string Caption() {
  const std::string name = g_config->display_name.value_or("");
  return name.empty() ? std::string("ZanthemPindora") : name;
}

// Only the first "{}" is replaced: "Group {}" with "123" gives "Group 123". A text without it
// comes back unchanged, and other braces are left alone.
std::string Fill(const std::string& text_template, const std::string& value) {
  std::string out = text_template;
  if (size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace box_text

void TinyMessageBox::SetShownHookForTesting(std::function<void(TinyMessageBox&)> hook) {
  ShownHook() = std::move(hook);
}

// The default group stands in until Show assigns the caller's, so the label has a number from its
// first refresh.
TinyMessageBox::TinyMessageBox(std::string_view card_id, std::string_view source_card_id)
    : card_id_(card_id), source_card_id_(source_card_id), group_(feedback::DefaultNubiGroupCfg()) {}

TinyMessageBox::~TinyMessageBox() { ui_report::ReportPopupExposure(false, card_id_, source_card_id_); }

unsigned TinyMessageBox::Show(ui::WindowHandle parent, std::string_view card_id, std::string_view source_card_id,
                              std::u16string_view title, std::u16string_view text,
                              const feedback::NubiGroupCfg& group, std::u16string_view confirm_text,
                              std::u16string_view cancel_text) {
  std::unique_ptr<TinyMessageBox> box(new TinyMessageBox(card_id, source_card_id));
  ui_report::ReportPopupExposure(true, box->card_id_, box->source_card_id_);
  if (!box->Create(parent, box_text::Caption())) {
    KLOG("message box {} not shown: {}", box->card_id_, box->LastError());
    // Callers cannot tell this failure from a window closed by the system.
    return kResultSystemClose;
  }
  if (box->title_label_) box->title_label_->SetText(utils::WideToUtf8(title));
  if (box->content_label_) box->content_label_->SetText(utils::WideToUtf8(text));
  if (box->confirm_btn_) {
    if (confirm_text.empty()) {
      box->confirm_btn_->SetVisible(false);
    } else {
      box->confirm_btn_->SetText(utils::WideToUtf8(confirm_text));
    }
  }
  if (box->cancel_btn_) {
    if (cancel_text.empty()) {
      box->cancel_btn_->SetVisible(false);
      // The lone confirm button moves to the right of the row.
      if (box->confirm_btn_) box->confirm_btn_->SetPadding({130, 0, 0, 0});
    } else {
      box->cancel_btn_->SetText(utils::WideToUtf8(cancel_text));
    }
  }
  // The group must be set before the refresh, which reads its number.
  box->group_ = group;
  box->RefreshFeedbackLabel();
  box->CenterWindow();
  if (ShownHook()) {
    TinyMessageBox* raw = box.get();
    // Posted before ShowModal so that it runs inside the modal loop, while box still keeps raw
    // alive. The hook is tested again there because it may have been cleared in between.
    ui::PostTask(box->GetHWND(), [raw] {
      if (ShownHook()) ShownHook()(*raw);
    });
  }
  return box->ShowModal();
}

void TinyMessageBox::InitWindow() {
  SetIcon(101);
  close_btn_ = FindControl<ui::Button>("close_btn");
  confirm_btn_ = FindControl<ui::Button>("confirm_btn");
  cancel_btn_ = FindControl<ui::Button>("cancel_btn");
  title_label_ = FindControl<ui::Label>("title_label");
  content_label_ = FindControl<ui::Label>("content_label");
  feedback_icon_ = FindControl<ui::Button>("feedback_icon");
  feedback_label_ = FindControl<ui::Button>("feedback_label");
  // The template must be saved before the first refresh overwrites the label; afterwards the "{}"
  // is gone and a new number could not be filled in.
  if (feedback_label_) feedback_template_ = feedback_label_->GetText();
  RefreshFeedbackLabel();
}

void TinyMessageBox::RefreshFeedbackLabel() {
  if (feedback_label_) feedback_label_->SetText(box_text::Fill(feedback_template_, group_.number));
}

void TinyMessageBox::ReportClick(std::string_view element_id) {
  ui_report::ReportPopupClick(card_id_, source_card_id_, element_id);
}

void TinyMessageBox::Notify(ui::Notification& n) {
  if (n.type == "click" && n.sender) {
    // Each ending button is disabled at once, so a second click cannot change the result.
    auto end_with = [&](ui::Button* button, unsigned code, std::string_view element) {
      // Show still owns the box after Close, so the report and the button remain usable here.
      Close(code);
      ReportClick(element);
      button->SetEnabled(false);
    };
    if (n.sender == close_btn_) {
      end_with(close_btn_, kResultClose, "close_btn");
    } else if (n.sender == confirm_btn_) {
      end_with(confirm_btn_, kResultConfirm, "confirm_btn");
    } else if (n.sender == cancel_btn_) {
      end_with(cancel_btn_, kResultCancel, "cancel_btn");
    } else if (n.sender == feedback_icon_) {
      // The feedback controls open the link and report the click but leave the box open.
      feedback::OpenUrl(group_.link, true);
      ReportClick("feedback_icon");
    } else if (n.sender == feedback_label_) {
      feedback::OpenUrl(group_.link, true);
      ReportClick("feedback_label");
    }
  }
  // The base class gets every notification, including clicks already handled above.
  WindowImplBase::Notify(n);
}
