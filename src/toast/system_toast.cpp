/*
 * Shows a long two-line toast through the process-wide toast kit, which gets its application name
 * and id before it is initialized on first use.
 */
#include "toast/system_toast.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils/text.h"

void ShowToast(const std::u16string& title, const std::u16string& text) {
  static std::once_flag once;
  static bool initialized = false;
  shell::ToastKit& kit = shell::ToastKit::Instance();
  std::call_once(once, [&kit] {
    const std::u16string name = utils::Utf8ToWide(fmt::format("{}安装器", "ZanthemPindora"));
    kit.SetAppName(name);
    kit.SetAppUserModelId(name);
    initialized = kit.Initialize();
  });
  // call_once makes concurrent first callers wait, so the flag is settled here. A failed set-up is
  // remembered and not tried again.
  if (!initialized) {
    KLOG("WinToast::initialize fail");
    return;
  }
  shell::ToastTemplate toast(shell::ToastTemplate::kImageAndText03);
  toast.SetTextField(title, 0);
  toast.SetTextField(text, 1);
  toast.duration = shell::ToastTemplate::Duration::kLong;
  toast.audio_option = shell::ToastTemplate::AudioOption::kDefault;
  toast.audio_path = u"ms-winsoundevent:Notification.Default";
  // The kit takes ownership of the handler; -1 means the toast was not shown.
  if (kit.ShowToast(toast, std::make_unique<system_toast::WinToastHandler>()) == -1) KLOG("showToast fail");
}
