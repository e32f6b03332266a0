#include "common/utils/folders.h"

#include "platform/sysroot/sysroot.h"

namespace utils {

std::u16string GetTempFolder() {
  // Like GetTempPathW, this always answers: the Windows folder's Temp when the user's is unknown.
  if (auto t = sysroot::SpecialFolderW(sysroot::Folder::Temp)) return *t;
  return u"C:\\Windows\\Temp\\";
}

}  // namespace utils
