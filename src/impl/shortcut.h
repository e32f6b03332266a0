#pragma once
// The store client's shortcuts: on the current user's desktop and in the all-users Programs menu,
// made after a successful install. Nothing here reports an error but the creators' bool; called on
// the front end's thread (or the silent front end's), one call at a time.

#include <cstdint>
#include <string>

struct ShortcutInfo {
  std::u16string target;     // the program the link starts
  std::u16string link_path;  // first the link's file name, then (set by a creator) its full path
  std::u16string arguments;
  std::u16string description;
  std::u16string icon;       // icon location; empty: the target's own icon
};

// A creator puts the link into its folder; with only_if_present it only replaces an existing one.
using ShortcutCreator = bool (*)(ShortcutInfo info, bool only_if_present);

// Link types, written into the link's "from" entry.
inline constexpr int32_t kDesktopLinkType = 2;
inline constexpr int32_t kStartMenuLinkType = 4;

// Builds the store client's link for the type (2 desktop, 4 Programs menu) and hands it to the
// creator with only_if_present false. For the desktop, records the link's name first (SaveLastLnk).
bool CreateStoreShortcut(ShortcutCreator creator, int32_t link_type);

// The current user's desktop (created when missing) and the all-users Programs folder.
bool CreateDesktopShortcut(ShortcutInfo info, bool only_if_present);
bool CreateStartMenuShortcut(ShortcutInfo info, bool only_if_present);

// Writes the link file at info.link_path; true when it was written.
bool SaveShortcut(const ShortcutInfo& info);

// The desktop link's name without ".lnk", chosen by the ClientType value.
std::u16string GetDesktopLinkName();
// Records the desktop link's name as "LastLnk" under the Env key's "Values" (HKEY_CURRENT_USER).
void SaveLastLnk(const std::u16string& name);
