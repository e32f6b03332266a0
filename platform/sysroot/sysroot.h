#pragma once
// The system root: one host folder that plays the Windows machine the installer was written for.
// It holds the drive table, the C: tree, the registry database, machine facts and settings.
// Program code keeps Windows-form path texts ("C:\\Program Files\\...") and turns them into host
// paths only at the I/O boundary, through ToNative/FromNative.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sysroot {

namespace fs = std::filesystem;

// Host folder of the root: $KESTRIO_SYSROOT, else $XDG_DATA_HOME/kestrio/sysroot, else
// ~/.local/share/kestrio/sysroot. Created (0700, with the standard C: tree) on first use.
fs::path Root();

// Creates the root if needed. False with a readable reason when it cannot be created.
bool EnsureRoot(std::string* error = nullptr);

// Forgets every cached fact (root, drive table, machine facts, settings) so that the next call
// reads the environment and the root's files again. Tests call it after changing KESTRIO_SYSROOT.
void Reload();

// Bumped by every Reload(); layers that cache per-root state compare it to notice a new root.
uint64_t Generation();

// Short hash of the root's real path. Named objects (mutexes, channels, events) carry it, so two
// roots never meet.
std::string NamespaceTag();

// Host folder for named objects of a namespace ("Global" or "Local"). Created 0700 on demand.
// Global is machine-wide within the root; Local is per user within the root.
fs::path ObjectDir(std::string_view ns);

// ---- Drive table (drives.json) --------------------------------------------------------------

// One drive letter. Optional facts are overrides from drives.json; when absent, the probe layer
// measures them on the host folder.
struct Drive {
  char letter = 'C';                     // upper case
  fs::path folder;                       // host folder (absolute)
  std::optional<bool> fixed;             // fixed (not removable) disk
  std::optional<std::string> fs_type;    // "NTFS", "ReFS", "FAT32", "exFAT" ...
  std::optional<bool> ssd;
  std::optional<bool> usb;
  std::optional<int> physical_disk;      // physical disk number
  std::optional<uint64_t> free_bytes;    // free bytes available to the caller
  std::optional<uint64_t> total_bytes;
};

// The table sorted by letter. drives.json maps letters to objects:
//   {"C": {"path": "drive_c"}, "D": {"path": "drive_d", "ssd": true, "free_bytes": 22548578304}}
// "path" is relative to the root or absolute. Keys: path, fixed, fs, ssd, usb, disk, free_bytes,
// total_bytes. Default (file absent or unusable): C: -> <root>/drive_c.
// Z: maps to the host's "/" unless the table names it; it is never listed (probes never pick it).
std::vector<Drive> Drives();

// Why drives.json was not used ("" when it was used or is absent).
std::string DriveTableError();

// The drive entry of a letter (case-insensitive).
std::optional<Drive> FindDrive(char letter);

// ---- Windows-form paths ---------------------------------------------------------------------

// "X:\a\b" or "X:/a/b" -> host path. Separators are '\' or '/', repeated ones collapse. A letter
// missing from the table maps to <root>/drive_<x>; Z: maps to "/". A text without a drive is
// taken relative to C:\ when it starts with a separator, else returned as a relative host path.
fs::path ToNative(std::string_view win);
fs::path ToNative(std::u16string_view win);

// Host path -> Windows-form text: the drive whose folder is the longest prefix, else Z: with the
// host root. The path is made absolute first (not resolved through symbolic links).
std::string FromNative(const fs::path& native);
std::u16string FromNativeW(const fs::path& native);

// Joins with one backslash unless a is empty or already ends with '\' or '/'.
// Join("C:\\x", "") gives "C:\\x\\" (a folder text with its trailing separator).
std::string Join(std::string_view a, std::string_view b);
std::u16string Join(std::u16string_view a, std::u16string_view b);

// ---- Special folders ------------------------------------------------------------------------

enum class Folder {
  ProgramFiles,      // C:\Program Files
  ProgramFilesX86,   // C:\Program Files (x86)
  CommonAppData,     // C:\ProgramData
  AppData,           // C:\Users\<login>\AppData\Roaming
  LocalAppData,      // C:\Users\<login>\AppData\Local
  Temp,              // C:\Users\<login>\AppData\Local\Temp\   (with its trailing backslash)
  Profile,           // C:\Users\<login>
  Desktop,           // C:\Users\<login>\Desktop
  CommonDesktop,     // C:\Users\Public\Desktop
  StartMenu,         // C:\Users\<login>\AppData\Roaming\Microsoft\Windows\Start Menu
  Programs,          // ...\Start Menu\Programs
  CommonStartMenu,   // C:\ProgramData\Microsoft\Windows\Start Menu
  CommonPrograms,    // ...\Start Menu\Programs
  Windows,           // C:\Windows
  System,            // C:\Windows\System32
};

// Windows-form text of a special folder, or nullopt when machine.json lists it under
// "unknown_folders" (by the enumerator's name, e.g. "ProgramFiles"). machine.json "folders" can
// replace a value: {"folders": {"ProgramFiles": "D:\\Apps"}}.
std::optional<std::string> SpecialFolder(Folder f);
std::optional<std::u16string> SpecialFolderW(Folder f);
const char* FolderName(Folder f);

// The login name used for C:\Users\<login>: machine.json "user", else the host's login name.
std::string UserName();

// ---- Machine facts (machine.json) -----------------------------------------------------------

// The parsed machine.json ({} when absent or not an object).
nlohmann::json Machine();
std::optional<bool> MachineBool(std::string_view key);
std::optional<int64_t> MachineInt(std::string_view key);
std::optional<std::string> MachineString(std::string_view key);
std::vector<std::string> MachineStrings(std::string_view key);

// ---- Settings -------------------------------------------------------------------------------

// The program's settings: compiled defaults, overridden key by key by settings.json in the root,
// or by the file named in $KESTRIO_SETTINGS when it is set. Unknown keys read as "" / the default.
std::string Setting(std::string_view key);
int64_t SettingInt(std::string_view key, int64_t def);
bool SettingBool(std::string_view key, bool def);
// The effective settings object (defaults merged with the file).
nlohmann::json Settings();
// What was wrong with the settings file ("" when nothing was), also reported on stderr: a value
// whose type does not fit the setting's compiled default (an integer may also be written as a text
// of digits) keeps the default; a key that is not a setting (a misspelling) is named; a file that
// cannot be used (not valid JSON, not a regular file, over 1 MiB, or a $KESTRIO_SETTINGS that
// names no file) leaves every default. $KESTRIO_SETTINGS may name a symbolic link; settings.json,
// machine.json and drives.json of the root are read only when they are regular files, not links
// (see json_file.h for the bounds).
std::string SettingsError();

}  // namespace sysroot
