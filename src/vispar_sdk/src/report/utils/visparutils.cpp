#include "vispar_sdk/src/report/utils/visparutils.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/utils/process.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/utils/ini_file.h"

namespace Vispar::utils {

namespace {

namespace fs = std::filesystem;

bool IsFolder(std::u16string_view win) {
  std::error_code ec;
  return fs::is_directory(sysroot::ToNative(win), ec);
}

struct IniPathCache {
  std::mutex mu;
  std::u16string path;  // under mu; empty until computed
};

IniPathCache& IniPath() {
  static IniPathCache* cache = new IniPathCache();  // report threads may use it while the process exits
  return *cache;
}

}  // namespace

std::string ToValidUtf8(std::string_view text) {
  if (text.empty() || ::utils::IsValidUtf8(text)) return std::string(text);
  // The ANSI code page is UTF-8 here: the conversion through UTF-16 turns every byte that is not
  // part of a well-formed sequence into U+FFFD.
  std::string converted = ::utils::MakeValidUtf8(text);
  // The converted text must fit the conversion buffer of twice the input's length plus 2 bytes;
  // a text that does not fit is refused as a whole rather than cut.
  if (converted.empty() || converted.size() > 2 * text.size() + 2 || !::utils::IsValidUtf8(converted)) {
    return kInvalidUtf8;
  }
  return converted;
}

void MergeParams(ParamMap& destination, const ParamMap& source, bool repair) {
  for (const auto& [key, value] : source) destination[key] = repair ? ToValidUtf8(value) : value;
}

std::u16string NormalizePath(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size());
  for (char16_t c : path) {
    if (c == u'/') c = u'\\';
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  return out;
}

bool CreateDirectoryTree(std::u16string_view path) {
  std::u16string p = NormalizePath(path);
  const size_t first = p.find(u'\\');
  if (first == std::u16string::npos || first < 2) return false;
  if (p.back() != u'\\') p.push_back(u'\\');
  for (size_t at = p.find(u'\\'); at != std::u16string::npos; at = p.find(u'\\', at + 1)) {
    const std::u16string_view level(p.data(), at);
    if (IsFolder(level)) continue;
    std::error_code ec;
    if (!fs::create_directory(sysroot::ToNative(level), ec) && !IsFolder(level)) return false;
  }
  return true;
}

bool CreateParentDirectory(std::u16string_view path) {
  const std::u16string p = NormalizePath(path);
  const size_t last = p.rfind(u'\\');
  return CreateDirectoryTree(last == std::u16string::npos ? std::u16string() : p.substr(0, last));
}

std::u16string GetAppDataDir() {
  std::optional<std::u16string> dir = sysroot::SpecialFolderW(sysroot::Folder::AppData);
  if (!dir || dir->empty()) return {};
  if (!IsFolder(*dir)) CreateDirectoryTree(*dir);
  return *dir;
}

std::u16string GetConfigIniPath() {
  const std::string& app_key = State().config.app_key;
  if (app_key.empty()) return {};
  IniPathCache& cache = IniPath();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.path.empty()) {
    const std::u16string appdata = GetAppDataDir();
    if (appdata.empty()) return {};  // no folder to keep the file in: the counter lives in memory
    const std::u16string folder = sysroot::Join(sysroot::Join(appdata, u"Zanthem"), u"VisparConfig\\");
    CreateDirectoryTree(folder);
    cache.path = folder + ::utils::Utf8ToWide(app_key) + u".ini";
  }
  return cache.path;
}

void ResetConfigIniPathForTesting() {
  IniPathCache& cache = IniPath();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.path.clear();
}

const std::string& GetExeFileName() {
  static std::once_flag once;
  std::call_once(once, [] { State().exe_name = ::utils::WideToUtf8(::utils::GetExeFileName()); });
  return State().exe_name;
}

int64_t NextLogId() {
  const std::u16string path = GetConfigIniPath();
  if (path.empty()) {
    // No file to keep the count in: count in memory, as after a failed read.
    static std::atomic<int64_t> in_memory{0};
    return in_memory.fetch_add(1) + 1;
  }
  const std::u16string section = ::utils::Utf8ToWide(GetExeFileName());
  return ::utils::IniCache::Instance().Increment(path, section, u"logid");
}

}  // namespace Vispar::utils
