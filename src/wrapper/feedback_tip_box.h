#pragma once
// The modal problem-feedback box of the main window: it shows the support-group number and offers
// joining the group or the feedback page, each optionally with a diagnosis upload and a clipboard
// copy of its details. Show builds it, runs it modally and returns which control ended it; the
// box performs the chosen action itself. Exposure and clicks are reported as popup events.
//
// Threads: window thread only.

#include <functional>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"
#include "tool/feedback.h"

class FeedbackTipBox : public ui::WindowImplBase {
 public:
  static constexpr unsigned kResultSystemClose = 0;
  static constexpr unsigned kResultJoin = 1;
  static constexpr unsigned kResultForum = 2;
  static constexpr unsigned kResultClose = 8;

  static constexpr std::string_view kCardId = "install_feedback_tip_card";

  static unsigned Show(ui::WindowHandle parent, std::string_view source_card_id, const feedback::NubiGroupCfg& group);

  ~FeedbackTipBox() override;

  // Tests only: runs on the window thread inside each later Show's modal run, with the box.
  static void SetShownHookForTesting(std::function<void(FeedbackTipBox&)> hook);

  std::string GetWindowClassName() const override { return "kestrio_install_feedback_box"; }
  void InitWindow() override;
  std::string GetSkinFile() override { return "kestri_install_feedback_box.xml"; }
  void Notify(ui::Notification& notification) override;

 private:
  explicit FeedbackTipBox(std::string_view source_card_id);
  void RefreshContentLabel();
  void ReportClick(std::string_view element_id, bool with_setup);

  ui::Button* close_btn_ = nullptr;
  ui::Button* joinnubi_btn_ = nullptr;
  ui::Button* forum_btn_ = nullptr;
  ui::Option* diagnosis_option_ = nullptr;
  ui::Label* content_label_ = nullptr;
  feedback::NubiGroupCfg group_;
  std::string content_template_;  // the skin's text, with one "{}"
  std::string card_id_{kCardId};
  std::string source_card_id_;
};
