#include "env/device_identity.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"

namespace {

constexpr size_t kIdSize = 70;

using InitFn = int32_t (*)(const char* app_key, int32_t zero, const char* empty1, const char* extra,
                           const char* empty2, bool flag);
using GetIdFn = int32_t (*)(const char* app_key, char* out, int32_t size);

// The library runs with the installer's rights (often root), and its folder may be one that other
// users can write (a download folder, a sticky /tmp). So the file is opened once, without following
// a link, the checks are made on that descriptor, and that very file is loaded: a name swapped
// after the check cannot change what runs.
//
// The folder: not writable by others, unless it is sticky and owned by root or us (then nobody else
// can rename or remove our file in it). The file: regular, owned by root or us, not writable by
// group or others.
bool FolderIsSafe(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_IWOTH) == 0) return true;
  return (st.st_mode & S_ISVTX) != 0 && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

bool FileIsSafe(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens "vorel.dll" in dir and loads it when the checks hold. The descriptor of a loaded library
// stays open for the life of the process: the loader knows the library by the name
// "/proc/self/fd/N", and a later load through a reused N would be answered with this library.
void* LoadChecked(const std::filesystem::path& dir, int32_t* code) {
  *code = DeviceIdentity::kLoadFailed;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) *code = DeviceIdentity::kMissing;
    return nullptr;
  }
  struct stat st {};
  const bool folder_ok = ::fstat(dfd, &st) == 0 && FolderIsSafe(st);
  const int fd = ::openat(dfd, "vorel.dll", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int open_errno = errno;
  ::close(dfd);
  if (fd < 0) {
    if (open_errno == ENOENT) *code = DeviceIdentity::kMissing;
    return nullptr;
  }
  void* h = nullptr;
  if (folder_ok && ::fstat(fd, &st) == 0 && FileIsSafe(st)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    h = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!h) {
    ::close(fd);
    return nullptr;
  }
  *code = DeviceIdentity::kOk;
  return h;
}

std::string AppKey() { return sysroot::Setting("vispar_app_key"); }

}  // namespace

// make_unique zero-fills the buffer, so GetId returns "" until an id has been copied in.
DeviceIdentity::DeviceIdentity() : id_(std::make_unique<char[]>(kIdSize)) {}

DeviceIdentity& DeviceIdentity::Instance() {
  // Kept for the whole process: the probe threads may still ask while it exits.
  static DeviceIdentity* instance = new DeviceIdentity();
  return *instance;
}

void* DeviceIdentity::Load(int32_t* code, const std::u16string& folder) {
  if (module_) {
    *code = kOk;
    return module_;
  }
  std::u16string dir = folder.substr(0, std::min<size_t>(folder.size(), 1023));
  if (dir.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      *code = kNoExePath;
      return nullptr;
    }
    std::u16string path = sysroot::FromNativeW(exe);
    size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) {
      *code = kNoSeparator;
      return nullptr;
    }
    dir = path.substr(0, slash);
  }
  const std::filesystem::path file = sysroot::ToNative(sysroot::Join(dir, u"vorel.dll"));
  void* h = LoadChecked(file.parent_path(), code);
  if (!h) return nullptr;
  module_ = h;  // never unloaded
  return module_;
}

int32_t DeviceIdentity::Init(std::map<std::string, std::string> extra, const std::u16string& folder) {
  std::lock_guard<std::mutex> lk(init_mu_);
  // After one success, further calls return kOk without looking at extra or folder.
  if (initialised_) return kOk;
  int32_t code = kOk;
  void* h = Load(&code, folder);
  if (code != kOk) return code;
  auto a1 = reinterpret_cast<InitFn>(::dlsym(h, "a1"));
  if (!a1) return kNoInitExport;
  const std::string extra_json = extra.empty() ? std::string() : MapToJson(extra);
  const std::string key = AppKey();
  if (a1(key.c_str(), 0, "", extra_json.c_str(), "", false) != 0) return kInitFailed;
  // Kept so that GetId passes the same key the library was initialised with.
  app_key_ = key;
  initialised_ = true;
  return kOk;
}

const char* DeviceIdentity::GetId() {
  std::lock_guard<std::mutex> lk(id_mu_);
  // An empty first byte means no id yet, so a failed request is repeated at the next call and a
  // successful one is not. The returned pointer belongs to this object.
  if (initialised_ && id_[0] == '\0' && module_) {
    if (auto b = reinterpret_cast<GetIdFn>(::dlsym(module_, "b"))) {
      // The library writes into a local buffer first, so a failing call leaves no partial text in
      // id_.
      char local[kIdSize] = {};
      if (b(app_key_.c_str(), local, static_cast<int32_t>(kIdSize)) == 0) {
        std::memcpy(id_.get(), local, kIdSize);
        id_[kIdSize - 1] = '\0';  // the text always ends inside the buffer
      }
    }
  }
  return id_.get();
}

bool EnsureDeviceIdentityInit() {
  static std::mutex mu;
  static bool ok = false;
  std::lock_guard<std::mutex> lk(mu);
  if (ok) return true;
  auto& di = DeviceIdentity::Instance();
  int32_t code = di.Init({}, utils::GetModuleDir());
  // The second try uses the executable's folder. If the first one loaded the library but its
  // initialisation failed, Load returns that same module and only the initialisation is repeated.
  if (code != DeviceIdentity::kOk) code = di.Init({}, u"");
  ok = code == DeviceIdentity::kOk;
  return ok;
}

std::string GetDeviceId() {
  std::string cached = PathsConfig::Instance().CachedV36();
  if (!cached.empty()) return cached;
  if (!EnsureDeviceIdentityInit()) return {};
  static std::mutex mu;
  std::string id;
  {
    std::lock_guard<std::mutex> lk(mu);
    const char* buf = DeviceIdentity::Instance().GetId();
    id.assign(buf, strnlen(buf, kIdSize));
  }
  // An empty id is not saved, so the next call asks again.
  if (id.empty()) return {};
  PathsConfig::Instance().SaveV36(id);
  return id;
}

std::string JsonEscape(const std::string& text) {
  bool plain = true;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || (c >= 1 && c <= 31)) {
      plain = false;
      break;
    }
  }
  if (plain) return text;
  std::string out;
  for (unsigned char c : text) {
    if (c == 0) break;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 32) {
          static const char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string MapToJson(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text; an empty map gives "{}".
  for (const auto& [k, v] : map) {
    if (!first) out += ",";
    first = false;
    out += "\"" + JsonEscape(k) + "\":\"" + JsonEscape(v) + "\"";
  }
  return out + "}";
}
