#pragma once
// The reporting SDK's small utilities: the UTF-8 repair of parameter values, the per-program
// "logid" counter kept in an INI file, and the AppData folder helpers. Folder and file names are
// Windows-form path texts; they reach the disk through sysroot::ToNative.

#include <cstdint>
#include <string>
#include <string_view>

#include "vispar_sdk/src/report/vispar_config.h"

namespace Vispar::utils {

inline constexpr char kInvalidUtf8[] = "Invalid UTF-8 String";

// A well-formed UTF-8 text (RFC 3629) comes back unchanged; any other is taken as text in the
// system's ANSI code page and converted to UTF-8, within twice its length plus 2 bytes; when
// that gives nothing usable the value is "Invalid UTF-8 String".
std::string ToValidUtf8(std::string_view text);

// Stores every source entry into the destination, the value repaired when repair is true.
void MergeParams(ParamMap& destination, const ParamMap& source, bool repair);

// Every "/" becomes "\", and runs of backslashes collapse to one.
std::u16string NormalizePath(std::u16string_view path);
// Creates every missing folder of path (a Windows-form text with a drive, "C:\a\b"). False when
// the path has no backslash, its first backslash stands before index 2, or a creation fails.
bool CreateDirectoryTree(std::u16string_view path);
// CreateDirectoryTree of the folder that holds path.
bool CreateParentDirectory(std::u16string_view path);

// The user's application-data folder (created when missing); empty when the system has none.
std::u16string GetAppDataDir();

// "<AppData>\Zanthem\VisparConfig\<app_key>.ini", its folder created. Computed once and kept;
// empty (and computed again next time) while the SDK's app_key is empty.
std::u16string GetConfigIniPath();
// The program's own file name without its folder, e.g. "KestrioInstaller.exe"; computed once.
const std::string& GetExeFileName();

// One step of the program's "logid" counter (section: the program file name) under the INI
// cache's lock; the file is read once per process and written after every step. The first
// event on a machine gets 1.
int64_t NextLogId();

// Forgets the INI path computed so far, so that a test with a new system root gets its own file.
void ResetConfigIniPathForTesting();

}  // namespace Vispar::utils
