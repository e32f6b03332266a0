#pragma once
// The installer's one modal question box: a title, a text, up to two buttons, a close button and
// the support-group link. Show builds it, runs it modally on the window thread and returns which
// control ended it. It reports its exposure and every click as popup events.
//
// Threads: window thread only. The feedback link's diagnosis runs on its own detached thread and
// the box does not wait for it.

#include <functional>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"
#include "tool/feedback.h"

class TinyMessageBox : public ui::WindowImplBase {
 public:
  // The modal results.
  static constexpr unsigned kResultSystemClose = 0;  // Alt+F4, the window manager's close
  static constexpr unsigned kResultConfirm = 1;
  static constexpr unsigned kResultCancel = 2;
  static constexpr unsigned kResultClose = 8;

  // parent: the owner window, or 0 for none. card_id and source_card_id only name the box in the
  // reports. title and text are shown as they are; an empty confirm_text or cancel_text hides that
  // button (a lone confirm button moves to the right of the row). group's number fills the
  // feedback label and its link is what the feedback controls open.
  static unsigned Show(ui::WindowHandle parent, std::string_view card_id, std::string_view source_card_id,
                       std::u16string_view title, std::u16string_view text, const feedback::NubiGroupCfg& group,
                       std::u16string_view confirm_text, std::u16string_view cancel_text);

  ~TinyMessageBox() override;

  // Tests only: runs on the window thread inside each later Show's modal run, with the box.
  static void SetShownHookForTesting(std::function<void(TinyMessageBox&)> hook);

  std::string GetWindowClassName() const override { return "kestrio_install_messagebox"; }
  void InitWindow() override;
  std::string GetSkinFile() override { return "kestri_install_messagebox.xml"; }
  void Notify(ui::Notification& notification) override;

 private:
  TinyMessageBox(std::string_view card_id, std::string_view source_card_id);
  void RefreshFeedbackLabel();
  void ReportClick(std::string_view element_id);

  ui::Button* close_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  std::string card_id_;
  std::string source_card_id_;
  feedback::NubiGroupCfg group_;
  std::string feedback_template_;  // the skin's text, with one "{}"
};
