/*
 * Starts programs, maps Windows folder ids to paths, creates folders and writes embedded resources
 * to disk. Windows-form paths pass through sysroot::ToNative before the file system is touched,
 * and extraction reports errno values as Windows error codes. A static object also ties libcurl's
 * global set-up and clean-up to the lifetime of the process.
 */
#include "common/utils/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <curl/curl.h>

#include "common/utils/text.h"
#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"

namespace utils {

namespace fs = std::filesystem;

namespace {
// The one instance: constructed with this unit during static initialisation.
const CurlGlobalInit kCurlGlobalInit;
}  // namespace

CurlGlobalInit::CurlGlobalInit() { curl_global_init(CURL_GLOBAL_ALL); }
CurlGlobalInit::~CurlGlobalInit() { curl_global_cleanup(); }

uint32_t ShellExecuteAndWait(std::u16string_view file, std::u16string_view parameters, bool wait,
                             std::u16string_view working_folder) {
  process::StartResult r =
      process::Open(WideToUtf8(file), WideToUtf8(parameters), wait, WideToUtf8(working_folder));
  // A start error and the program's exit code share one return value; without wait, 0 means only
  // that the program was started.
  if (r.error != 0) return r.error;
  return wait ? r.exit_code : 0;
}

std::optional<std::u16string> GetFolderPath(int csidl) {
  using sysroot::Folder;
  std::optional<Folder> f;
  // The low byte is the folder id and higher bits are flags: CSIDL_APPDATA with the create flag,
  // 0x801A, is looked up as 0x1A.
  switch (csidl & 0xff) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: f = Folder::Desktop; break;
    case CSIDL_PROGRAMS: f = Folder::Programs; break;
    case CSIDL_STARTMENU: f = Folder::StartMenu; break;
    case CSIDL_COMMON_STARTMENU: f = Folder::CommonStartMenu; break;
    case CSIDL_COMMON_PROGRAMS: f = Folder::CommonPrograms; break;
    case CSIDL_COMMON_DESKTOPDIRECTORY: f = Folder::CommonDesktop; break;
    case CSIDL_APPDATA: f = Folder::AppData; break;
    case CSIDL_LOCAL_APPDATA: f = Folder::LocalAppData; break;
    case CSIDL_COMMON_APPDATA: f = Folder::CommonAppData; break;
    case CSIDL_WINDOWS: f = Folder::Windows; break;
    case CSIDL_SYSTEM: f = Folder::System; break;
    case CSIDL_PROGRAM_FILES: f = Folder::ProgramFiles; break;
    case CSIDL_PROFILE: f = Folder::Profile; break;
    case CSIDL_PROGRAM_FILESX86: f = Folder::ProgramFilesX86; break;
    default: return std::nullopt;
  }
  auto path = sysroot::SpecialFolderW(*f);
  if (!path) return std::nullopt;
  if (csidl & CSIDL_FLAG_CREATE) {
    std::error_code ec;
    fs::path native = sysroot::ToNative(*path);
    fs::create_directories(native, ec);
    // The folder's presence decides, not ec, so one that another process made in the meantime is
    // accepted.
    if (!fs::is_directory(native, ec)) return std::nullopt;
  }
  return path;
}

bool CreateDirectories(std::u16string_view path) {
  if (path.empty()) return false;
  fs::path native = sysroot::ToNative(path);
  std::error_code ec;
  // Whatever already has this name counts as success. symlink_status looks at a link itself, so a
  // link without a target counts too.
  if (fs::exists(fs::symlink_status(native, ec))) return true;
  fs::create_directories(native, ec);
  return !ec && fs::is_directory(native, ec);
}

uint32_t ExtractResource(resources::Module module, int resource_id, std::u16string_view target_path,
                         std::u16string_view resource_type) {
  if (!module || resource_id == 0 || target_path.empty() || resource_type.empty()) return 0;
  const fs::path target = sysroot::ToNative(target_path);
  std::error_code ec;
  if (target.has_parent_path() && !fs::is_directory(target.parent_path(), ec))
    fs::create_directories(target.parent_path(), ec);  // errors show up when the file is made

  auto bytes = resources::Find(module, resource_id, WideToUtf8(resource_type));
  // A missing or empty resource ends here with 0, before the unlink, so an existing target file
  // stays untouched.
  if (!bytes || bytes->empty()) return 0;

  // Replace rather than truncate: a link planted at the name is removed, not followed, and a
  // running copy of the old file keeps its own data.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
    return process::ErrnoToWindowsError(errno);
  // O_EXCL makes the open fail if something took the name again after the unlink.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // EEXIST means that the name is still taken, for example by a folder that unlink could not
  // remove, and is reported as denied access.
  if (fd < 0) return process::ErrnoToWindowsError(errno == EEXIST ? EACCES : errno);
  const uint8_t* p = bytes->data();
  size_t left = bytes->size();
  uint32_t result = 0;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      result = process::ErrnoToWindowsError(w < 0 ? errno : ENOSPC);
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // close can deliver a delayed write error, but an earlier error from the loop takes precedence.
  if (::close(fd) != 0 && result == 0) result = process::ErrnoToWindowsError(errno);
  return result;
}

}  // namespace utils
