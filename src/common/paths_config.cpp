#include "common/paths_config.h"

#include <filesystem>

#include "common/utils/folders.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

// Creates a folder with its parents when nothing exists at the path; errors are ignored.
void EnsureFolder(const std::u16string& win) {
  if (win.empty()) return;
  const fs::path p = sysroot::ToNative(win);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and is left alone.
  if (!fs::exists(fs::symlink_status(p, ec))) fs::create_directories(p, ec);
}

std::u16string ProgramFilesOr(const char16_t* fallback) {
  auto f = sysroot::SpecialFolderW(sysroot::Folder::ProgramFiles);
  return f ? *f : std::u16string(fallback);
}

// Keeps the low half bit for bit, so 0xFFFFFFFFFFFFFFFF, the stored form of -1, comes back as -1.
int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFFu)); }

}  // namespace

PathsConfig& PathsConfig::Instance() {
  // Never destroyed: detached threads may still read the layout while the process exits.
  static PathsConfig* instance = new PathsConfig();
  return *instance;
}

// With product "Kestrio" the key becomes SOFTWARE\Zanthem\Kestrio and, on the fallback folder,
// program_dir_ becomes C:\Program Files\Zanthem\Kestrio. The box key does not depend on the
// product.
void PathsConfig::Init(const std::u16string& product) {
  product_name_ = product;
  box_key_ = u"SOFTWARE\\KestrioBox";
  const std::u16string maker_path = u"Zanthem\\" + product;
  product_key_ = u"SOFTWARE\\" + maker_path;
  program_dir_ = ProgramFilesOr(u"C:\\Program Files") + u"\\" + maker_path;
  auto app_data = sysroot::SpecialFolderW(sysroot::Folder::AppData);
  user_data_dir_ = (app_data ? *app_data : std::u16string(u"C:\\Program Files\\Appdata")) + u"\\" + maker_path;
}

// These names differ from the folder names for kOther, kStore and kHybridCloudRuntime, so one
// table cannot serve for the other.
const char16_t* PathsConfig::RegistryName(ComponentType type) {
  switch (type) {
    case ComponentType::kOther: return u"Other";
    case ComponentType::kStore: return u"Kestrio";
    case ComponentType::kBox: return u"KestrioBox";
    case ComponentType::kImage: return u"Image";
    case ComponentType::kQlixRuntime: return u"QlixRuntime";
    case ComponentType::kZorplay: return u"Zorplay";
    case ComponentType::kNubiApplet: return u"NubiApplet";
    case ComponentType::kHybridCloudRuntime: return u"HybridCloudRuntime";
  }
  return u"";
}

const char16_t* PathsConfig::FolderName(ComponentType type) {
  switch (type) {
    case ComponentType::kOther: return u"Data";
    case ComponentType::kStore: return u"Application";
    case ComponentType::kBox: return u"KestrioBox";
    case ComponentType::kImage: return u"Image";
    case ComponentType::kQlixRuntime: return u"QlixRuntime";
    case ComponentType::kZorplay: return u"Zorplay";
    case ComponentType::kNubiApplet: return u"NubiApplet";
    case ComponentType::kHybridCloudRuntime: return u"VrqLaunch";
  }
  // Reached only by a value outside the enum.
  return u"";
}

// kOther stands for the product itself and kBox has a key outside the product's; the remaining
// kinds are subkeys, such as SOFTWARE\Zanthem\Kestrio\Image.
std::u16string PathsConfig::RegKey(ComponentType type) const {
  if (type == ComponentType::kOther) return product_key_;
  if (type == ComponentType::kBox) return box_key_;
  return product_key_ + u"\\" + RegistryName(type);
}

std::u16string PathsConfig::EnvKey() const { return product_key_ + u"\\Env"; }

std::u16string PathsConfig::StoreSettingsKey() const { return product_key_ + u"\\Settings\\KestrioStore"; }

std::u16string PathsConfig::InstallPath() const {
  std::u16string p = utils::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"InstallPath", program_dir_);
  EnsureFolder(p);
  return p;
}

std::u16string PathsConfig::DataPath() const {
  std::u16string p = utils::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"KestrioData", u"C:\\KestrioData");
  EnsureFolder(p);
  return p;
}

std::u16string PathsConfig::DataAppDir() const {
  std::u16string p =
      utils::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"KestrioData", u"C:\\KestrioData") + u"\\app";
  EnsureFolder(p);
  return p;
}

// kBox sits directly under Program Files and ignores InstallPath; asking for another kind also
// creates the install folder on the way.
std::u16string PathsConfig::ComponentRootDir(ComponentType type) const {
  std::u16string p = type == ComponentType::kBox ? ProgramFilesOr(u"C:\\Program Files") + u"\\KestrioBox"
                                                 : InstallPath() + u"\\" + FolderName(type);
  EnsureFolder(p);
  return p;
}

std::u16string PathsConfig::ComponentDir(ComponentType type) const {
  switch (type) {
    case ComponentType::kOther:
      return {};
    case ComponentType::kStore:
    case ComponentType::kQlixRuntime:
    case ComponentType::kNubiApplet: {
      std::u16string p = ComponentRootDir(type) + u"\\" + ComponentVersion(type);
      EnsureFolder(p);
      return p;
    }
    default:
      return ComponentRootDir(type);
  }
}

std::u16string PathsConfig::DbDir() const {
  std::u16string p = user_data_dir_ + u"\\db";
  EnsureFolder(p);
  return p;
}

std::u16string PathsConfig::TempDir() const {
  std::u16string p = sysroot::Join(utils::GetTempFolder(), u"Zanthem");
  EnsureFolder(p);
  return p;
}

std::u16string PathsConfig::TempSubDir(TempDirKind kind) const {
  // Indexed by the value of TempDirKind, so the order must follow the enum; a new kind needs an
  // entry here and a higher bound below.
  static const char16_t* const kSub[] = {u"", u"resources\\tips", u"install-resources", u"mode-maps",
                                         u"cache", u"boot-animation", u"caton"};
  // A negative kind becomes a huge index, so the single upper bound below catches it too; such
  // kinds take the empty subfolder, as kRoot does.
  const auto i = static_cast<size_t>(kind);
  std::u16string p = sysroot::Join(sysroot::Join(TempDir(), u"Kestrio"), i < 7 ? kSub[i] : u"");
  EnsureFolder(p);
  return p;
}

std::u16string PathsConfig::Version() const {
  return utils::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"Version", u"1.0.0.0");
}

std::u16string PathsConfig::ComponentVersion(ComponentType type) const {
  return utils::RegReadString(HKEY_LOCAL_MACHINE, RegKey(type), u"Version", u"1.0.0.0");
}

int32_t PathsConfig::ChannelId() const {
  auto v = utils::RegReadQword(HKEY_LOCAL_MACHINE, product_key_, u"ChannelId");
  return v ? Low32(*v) : 2000;
}

// The per-user value wins unless it is missing or -1: with -1 for the user and 3 for the machine
// the result is 3. A result of -1 means that neither hive names a type.
int32_t PathsConfig::ClientType() const {
  auto v = utils::RegReadQword(HKEY_CURRENT_USER, product_key_, u"ClientType");
  int32_t t = v ? Low32(*v) : -1;
  if (t != -1) return t;
  v = utils::RegReadQword(HKEY_LOCAL_MACHINE, product_key_, u"ClientType");
  return v ? Low32(*v) : -1;
}

bool PathsConfig::SetClientType(int32_t type) const {
  // Widened with its sign, so that Low32 restores a negative type on reading.
  const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(type));
  // True only when both writes succeed; a failed machine-wide write skips the per-user one.
  return utils::RegWriteQword(HKEY_LOCAL_MACHINE, product_key_, u"ClientType", v) &&
         utils::RegWriteQword(HKEY_CURRENT_USER, product_key_, u"ClientType", v);
}

// Either hive can switch the mode on, and only with exactly 1; a 0 for the user does not mask a 1
// for the machine.
bool PathsConfig::IsApiDebugMode() const {
  auto v = utils::RegReadQword(HKEY_CURRENT_USER, product_key_, u"api_debug_mode");
  if (v && *v == 1) return true;
  v = utils::RegReadQword(HKEY_LOCAL_MACHINE, product_key_, u"api_debug_mode");
  return v && *v == 1;
}

std::string PathsConfig::ExperimentId() const {
  return utils::WideToUtf8(utils::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"ExperimentId", u""));
}

bool PathsConfig::SaveV36(const std::string& id) const {
  const std::u16string w = utils::Utf8ToWide(id);
  return utils::RegWriteString(HKEY_LOCAL_MACHINE, product_key_, u"V36", w) &&
         utils::RegWriteString(HKEY_CURRENT_USER, product_key_, u"V36", w);
}

// The lock covers both the look-up and the filling of the cache. Only a non-empty value ends the
// look-ups: an empty one is read again on the next call, while a found one stays for the life of
// the process.
std::string PathsConfig::CachedV36() {
  std::lock_guard<std::mutex> lk(v36_mu_);
  if (!v36_.empty()) return v36_;
  std::u16string v = utils::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"V36", u"");
  if (v.empty()) v = utils::RegReadString(HKEY_CURRENT_USER, product_key_, u"V36", u"");
  v36_ = utils::WideToUtf8(v);
  return v36_;
}

bool PathsConfig::IsEngineInstalled() const {
  if (ComponentVersion(ComponentType::kStore) == u"1.0.0.0") return false;
  // The store's own setup records its version and programs before the other components and the
  // install's records exist; only the product "Version", which the install stage writes last,
  // says that the whole install finished. A stored text never holds a NUL, so a lone NUL as the
  // default tells a missing value from an empty one.
  const std::u16string missing(1, u'\0');
  if (utils::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"Version", missing) == missing) return false;
  const std::u16string dir = ComponentDir(ComponentType::kStore);
  std::error_code ec;
  return fs::exists(sysroot::ToNative(dir + u"\\KestrioStore.exe"), ec) &&
         fs::exists(sysroot::ToNative(dir + u"\\Kestrio.exe"), ec);
}
