#pragma once
// The product's registry and folder layout. Holds only names; every value is read from the registry
// when asked for, and folders are created when they are asked for.

#include <cstdint>
#include <mutex>
#include <string>

// The value selects both a registry name and a folder name, and the two can differ for the same
// kind.
enum class ComponentType : int32_t {
  kOther = 0,
  kStore = 1,
  kBox = 2,
  kImage = 3,
  kQlixRuntime = 4,
  kZorplay = 5,
  kNubiApplet = 6,
  kHybridCloudRuntime = 7,
};

// The values are indexes into the subfolder table of TempSubDir, so they must stay dense and start
// at 0.
enum class TempDirKind : int32_t {
  kRoot = 0,
  kTips = 1,
  kInstallResources = 2,
  kModeMaps = 3,
  kCache = 4,
  kBootAnimation = 5,
  kCaton = 6,
};

class PathsConfig {
 public:
  static PathsConfig& Instance();

  void Init(const std::u16string& product);

  std::u16string RegKey(ComponentType type) const;
  std::u16string EnvKey() const;
  std::u16string StoreSettingsKey() const;

  std::u16string InstallPath() const;
  std::u16string DataPath() const;
  // The "app" folder below DataPath.
  std::u16string DataAppDir() const;
  std::u16string ComponentRootDir(ComponentType type) const;
  std::u16string ComponentDir(ComponentType type) const;
  std::u16string DbDir() const;
  std::u16string TempDir() const;
  std::u16string TempSubDir(TempDirKind kind) const;

  std::u16string Version() const;
  std::u16string ComponentVersion(ComponentType type) const;
  int32_t ChannelId() const;
  int32_t ClientType() const;
  // Writes both hives, because ClientType consults both.
  bool SetClientType(int32_t type) const;
  bool IsApiDebugMode() const;
  std::string ExperimentId() const;
  bool SaveV36(const std::string& id) const;
  std::string CachedV36();
  // True when the store client is installed and the product key holds the "Version" that a
  // finished install writes last.
  bool IsEngineInstalled() const;

  const std::u16string& product_key() const { return product_key_; }
  const std::u16string& product_name() const { return product_name_; }
  const std::u16string& box_key() const { return box_key_; }
  const std::u16string& program_dir() const { return program_dir_; }
  const std::u16string& user_data_dir() const { return user_data_dir_; }

  // Registry and folder names of a component kind (kinds 0 to 7).
  static const char16_t* RegistryName(ComponentType type);
  static const char16_t* FolderName(ComponentType type);

 private:
  PathsConfig() = default;

  std::u16string product_key_;
  std::u16string product_name_;
  std::u16string box_key_;
  std::u16string program_dir_;
  std::u16string user_data_dir_;

  // Guards v36_ only; the names above are set by Init without a lock.
  std::mutex v36_mu_;
  std::string v36_;
};
