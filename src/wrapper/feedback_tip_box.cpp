/*
 * Runs the modal feedback box from creation to its result code. Show owns the box for the whole
 * modal run, fills the group number into the skin's text and returns the code that a button passed
 * to Close. Notify maps each button to its result, its action and its click report. The exposure
 * start is reported in Show and its end in the destructor, so the pair also holds when the window
 * cannot be created.
 */
#include "wrapper/feedback_tip_box.h"

#include <memory>

#include "common/logger.h"
#include "wrapper/box_text.h"
#include "wrapper/ui_report.h"

namespace {

// Allocated once and never freed, so the hook stays usable even while other static objects are
// being destroyed.
std::function<void(FeedbackTipBox&)>& ShownHook() {
  static auto* hook = new std::function<void(FeedbackTipBox&)>();
  return *hook;
}

}  // namespace

void FeedbackTipBox::SetShownHookForTesting(std::function<void(FeedbackTipBox&)> hook) {
  ShownHook() = std::move(hook);
}

FeedbackTipBox::FeedbackTipBox(std::string_view source_card_id)
    : group_(feedback::DefaultNubiGroupCfg()), source_card_id_(source_card_id) {}

FeedbackTipBox::~FeedbackTipBox() { ui_report::ReportPopupExposure(false, card_id_, source_card_id_); }

unsigned FeedbackTipBox::Show(ui::WindowHandle parent, std::string_view source_card_id,
                              const feedback::NubiGroupCfg& group) {
  std::unique_ptr<FeedbackTipBox> box(new FeedbackTipBox(source_card_id));
  ui_report::ReportPopupExposure(true, box->card_id_, box->source_card_id_);
  if (!box->Create(parent, box_text::Caption())) {
    KLOG("feedback box not shown: {}", box->LastError());
    return kResultSystemClose;
  }
  box->group_ = group;
  // Must follow the group assignment, and needs the label and the template that InitWindow stores;
  // before that it does nothing.
  box->RefreshContentLabel();
  box->CenterWindow();
  if (ShownHook()) {
    FeedbackTipBox* raw = box.get();
    // The raw pointer holds during the modal run, because the box is released only after ShowModal
    // returns. The hook is tested again since it may have been cleared in between.
    ui::PostTask(box->GetHWND(), [raw] {
      if (ShownHook()) ShownHook()(*raw);
    });
  }
  return box->ShowModal();
}

void FeedbackTipBox::InitWindow() {
  SetIcon(101);
  close_btn_ = FindControl<ui::Button>("close_btn");
  joinnubi_btn_ = FindControl<ui::Button>("joinnubi_btn");
  forum_btn_ = FindControl<ui::Button>("forum_btn");
  diagnosis_option_ = FindControl<ui::Option>("diagnosis_option");
  content_label_ = FindControl<ui::Label>("content_label");
  // Kept apart from the label, whose own text loses its "{}" at the first fill; each refresh
  // starts from this copy.
  if (content_label_) content_template_ = content_label_->GetText();
}

void FeedbackTipBox::RefreshContentLabel() {
  if (content_label_) content_label_->SetText(box_text::Fill(content_template_, group_.number));
}

void FeedbackTipBox::ReportClick(std::string_view element_id, bool with_setup) {
  ui_report::Params params;
  if (with_setup) {
    // A skin without the option reports "disable", the same as an unselected one.
    params["setup"] = diagnosis_option_ && diagnosis_option_->IsSelected() ? "enable" : "disable";
  }
  ui_report::ReportPopupClick(card_id_, source_card_id_, element_id, std::move(params));
}

void FeedbackTipBox::Notify(ui::Notification& n) {
  if (n.type == "click" && n.sender) {
    const bool with_diagnosis = diagnosis_option_ && diagnosis_option_->IsSelected();
    // The close is posted: the chosen action runs before the window goes away.
    if (n.sender == close_btn_) {
      Close(kResultClose);
      ReportClick("close_btn", false);
    } else if (n.sender == joinnubi_btn_) {
      Close(kResultJoin);
      feedback::OpenUrl(group_.link, with_diagnosis);
      ReportClick("joinnubi_btn", true);
    } else if (n.sender == forum_btn_) {
      Close(kResultForum);
      feedback::OpenFeedbackPage(with_diagnosis);
      ReportClick("forum_btn", true);
    }
  }
  WindowImplBase::Notify(n);
}
