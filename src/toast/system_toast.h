#pragma once
// The system toast shown when an install starts. The toast kit is set up once per process; no
// call blocks for longer than the kit's wait (shell::kToastWaitMs) per step, and no failure
// reaches the caller: it ends in the log.

#include <string>

#include "platform/shell/shell.h"

namespace WinToastLib {
using IWinToastHandler = shell::ToastHandler;
}  // namespace WinToastLib

namespace system_toast {

// The toast's handler: nothing to do for any outcome.
class WinToastHandler : public WinToastLib::IWinToastHandler {
 public:
  void toastActivated() const override {}
  void toastActivated(int) const override {}
  void toastDismissed(DismissalReason) const override {}
  void toastFailed() const override {}
};

}  // namespace system_toast

// Shows a two-line toast: the title, then the text. Safe from any thread.
void ShowToast(const std::u16string& title, const std::u16string& text);
