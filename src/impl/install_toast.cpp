#include "impl/install_toast.h"

#include "common/logger.h"
#include "common/utils/text.h"

// The system toast service is not part of this build yet: the texts go to the log, so a run
// that asks for the toast still shows what it would have said.
void ShowInstallToast(const std::u16string& title, const std::u16string& text) {
  KLOG("toast: {} / {}", utils::WideToUtf8(title), utils::WideToUtf8(text));
}
