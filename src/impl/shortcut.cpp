/*
 * Builds the store client's link and hands it to a creator, which looks up its folder and goes
 * through one shared step that clears an entry of the same name before the link is saved.
 * link_path changes its meaning on the way: a bare file name up to that step, a full path after
 * it, which is what SaveShortcut needs. Each failure ends in the log, and those that leave no link
 * also come back as false.
 */
#include "impl/shortcut.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/cmdline.h"
#include "common/utils/registry.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "platform/shell/shell.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kDefaultLinkName[] = u"ZanthemPindora";
constexpr char16_t kLinkExtension[] = u".lnk";

// Puts info into folder: an existing entry of the same name is deleted first; without one and
// with only_if_present, nothing is made.
bool CreateShortcutIn(const std::u16string& folder, ShortcutInfo info, bool only_if_present) {
  info.link_path = sysroot::Join(folder, info.link_path);
  const fs::path native = sysroot::ToNative(info.link_path);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling symbolic link counts as present and is
  // removed too. A failed delete is only logged; the save below is still tried and decides the
  // result.
  if (fs::exists(fs::symlink_status(native, ec))) {
    if (::unlink(native.c_str()) != 0)
      KLOG("delete old link fail, path:{}, errno:{}", native.string(), errno);
  } else if (only_if_present) {
    // Nothing to refresh counts as success, and no link appears where none was.
    return true;
  }
  return SaveShortcut(info);
}

}  // namespace

bool CreateStoreShortcut(ShortcutCreator creator, int32_t link_type) {
  ShortcutInfo info;
  info.target = PathsConfig::Instance().ComponentRootDir(ComponentType::kStore) + u"\\KestrioLauncher.exe";
  info.arguments =
      utils::BuildCommandLine({{"from", std::to_string(link_type)}, {"launch-proc-name", "KestrioStore.exe"}});
  info.link_path = std::u16string(kDefaultLinkName) + kLinkExtension;
  if (link_type == kDesktopLinkType) {
    const std::u16string name = GetDesktopLinkName();
    info.link_path = name + kLinkExtension;
    // The name is recorded before the creator runs, so it is stored even when the link then cannot
    // be made.
    SaveLastLnk(name);
  }
  return creator(std::move(info), false);
}

bool CreateDesktopShortcut(ShortcutInfo info, bool only_if_present) {
  auto desktop = utils::GetFolderPath(utils::CSIDL_DESKTOP | utils::CSIDL_FLAG_CREATE);
  if (!desktop) {
    KLOG("desktop folder not found");
    return false;
  }
  return CreateShortcutIn(*desktop, std::move(info), only_if_present);
}

bool CreateStartMenuShortcut(ShortcutInfo info, bool only_if_present) {
  // Without the create flag that the desktop lookup passes, a missing folder ends in false here.
  auto programs = utils::GetFolderPath(utils::CSIDL_COMMON_PROGRAMS);
  if (!programs) {
    KLOG("common programs folder not found");
    return false;
  }
  return CreateShortcutIn(*programs, std::move(info), only_if_present);
}

bool SaveShortcut(const ShortcutInfo& info) {
  shell::ShellLink link;
  link.target = info.target;
  link.description = info.description;
  link.arguments = info.arguments;
  if (!info.icon.empty()) {
    link.icon_location = info.icon;
    link.icon_index = 0;
  }
  const uint32_t error = shell::SaveShellLink(link, info.link_path);
  if (error != 0) {
    KLOG("save shortcut fail, path:{}, error:{}", utils::WideToUtf8(info.link_path), error);
    return false;
  }
  return true;
}

std::u16string GetDesktopLinkName() {
  // Built on first use; never destroyed, like the other process-wide tables.
  static const auto* names = new std::map<int32_t, std::u16string>{{4, u"Pindora：Quibbin"}};
  // Only the client types in the table have a name of their own: 4 gives the table's text, while 2
  // or -1 gives kDefaultLinkName.
  auto it = names->find(PathsConfig::Instance().ClientType());
  return it == names->end() ? std::u16string(kDefaultLinkName) : it->second;
}

void SaveLastLnk(const std::u16string& name) {
  utils::RegWriteString(registry::HKEY_CURRENT_USER, PathsConfig::Instance().EnvKey() + u"\\Values", u"LastLnk", name);
}
