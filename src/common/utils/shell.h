#pragma once
// utils: shell helpers: starting and opening, special folders, folder creation, resource
// extraction and the process-wide libcurl initialisation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/resources/resources.h"

namespace utils {

// Opens file with the verb "open": a program (Windows-form path, or a name found in PATH) starts
// with parameters split as Windows splits a command line; a URL or a document goes to the desktop
// opener. With wait, waits without a time limit and returns the program's exit code; otherwise
// returns 0 once it started. A start failure returns its Windows error code (2 for a missing
// file). An empty working folder keeps the current one.
uint32_t ShellExecuteAndWait(std::u16string_view file, std::u16string_view parameters, bool wait,
                             std::u16string_view working_folder);

// Special folders (the CSIDL values of SHGetFolderPath).
inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PROGRAMS = 0x0002;
inline constexpr int CSIDL_STARTMENU = 0x000b;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
inline constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
inline constexpr int CSIDL_APPDATA = 0x001a;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;

// The current path of a special folder; no value for an unknown CSIDL or a folder the machine
// does not know. With CSIDL_FLAG_CREATE the folder is created when missing (no value when that
// fails).
std::optional<std::u16string> GetFolderPath(int csidl);

// True when something already exists at the path (Windows form); otherwise creates the folder
// with all missing parents and returns whether that worked.
bool CreateDirectories(std::u16string_view path);

// Writes resource id of type from module to target_path (Windows form), replacing a file there
// and creating missing parent folders. Returns a Windows error code: 0 when written, and also 0
// without writing when an argument is missing or the module holds no such resource (or an empty
// one).
uint32_t ExtractResource(resources::Module module, int resource_id, std::u16string_view target_path,
                         std::u16string_view resource_type);

// curl_global_init(CURL_GLOBAL_ALL) during static initialisation, curl_global_cleanup at exit.
class CurlGlobalInit {
 public:
  CurlGlobalInit();
  ~CurlGlobalInit();
  CurlGlobalInit(const CurlGlobalInit&) = delete;
  CurlGlobalInit& operator=(const CurlGlobalInit&) = delete;
};

}  // namespace utils
