#pragma once
// The installer's one process-wide configuration: the channel settings (from the channel block
// appended to the executable, then the command line), the chosen folders, the user's choices, the
// error block that becomes the exit code, and the install timings.
//
// Built during static initialisation and reached through g_config. It has no lock: it is filled on
// the main thread before any worker starts, and afterwards every member has one writer at a time.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CarouselImage {
  bool ready = false;
  std::string url;
  std::u16string local_path;
};

// The channel settings. Every member is set (defaults below); the JSON key of each is its name.
struct InstallConfig {
  std::optional<uint64_t> channel_id = 2000;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<std::string> version = std::string("1.0.0.0");
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> kestrio_main_version = std::string("1.0.0.0");
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<int32_t> auto_start_market = 1;
  std::optional<int32_t> create_desktop_link = 1;
  std::optional<int32_t> create_start_menu_link = 1;
  std::optional<int32_t> create_service = 1;
  std::optional<int32_t> show_tray_icon = 1;
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = 0;
  std::optional<int32_t> pullup_type = 1;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
};

// Parses a channel JSON text into `out` (which holds the defaults): every present key replaces its
// member. False with the error's text when the text is not JSON or a key has a type its member does
// not accept; `out` is then unchanged.
bool ParseInstallConfig(const std::string& text, InstallConfig* out, std::string* error);

// The 20 command-line options as given (raw texts; absent = not given).
struct CommandLineOptions {
  std::map<std::string, std::string> values;
  const std::string* Find(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Parses arguments (without the program name) for the 20 long options, as `--name=value` or
// `--name value`. Unknown arguments are ignored; parse errors are not reported.
CommandLineOptions ParseCommandLineOptions(const std::vector<std::string>& args);

// Strict number conversion: the whole text must be a number of the type.
std::optional<int32_t> ParseInt32(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);

// Reads the channel block at the end of a file. Returns the payload up to its first NUL, or nullopt
// after logging the reason.
std::optional<std::string> ReadChannelBlock(const std::string& host_path);

// An integer that one thread writes while others read it: an atomic that converts to and from
// int32_t like a plain member; a copy takes the value.
class SharedInt32 {
 public:
  SharedInt32(int32_t v = 0) : v_(v) {}  // NOLINT: converts like the plain integer it replaces
  SharedInt32(const SharedInt32& o) : v_(o.load()) {}
  SharedInt32& operator=(const SharedInt32& o) {
    store(o.load());
    return *this;
  }
  SharedInt32& operator=(int32_t v) {
    store(v);
    return *this;
  }
  operator int32_t() const { return load(); }  // NOLINT
  int32_t load() const { return v_.load(); }
  void store(int32_t v) { v_.store(v); }

 private:
  std::atomic<int32_t> v_;
};

class GlobalConfig : public InstallConfig {
 public:
  GlobalConfig();

  // Reads the channel block (or the from-source option), chooses the folders, applies the command
  // line and, unless the engine is installed, records the channel in the registry.
  void Init();
  void InitInstallConfig();
  void ReadInstallConfig();
  void ChooseInstallDirectories();
  void ParseCmd();

  // Replaces the parsed command line (the process's own arguments are parsed at construction).
  void SetCommandLine(const std::vector<std::string>& args);
  // The file whose channel block is read (default: the running executable).
  void SetSelfPath(std::string host_path) { self_path_ = std::move(host_path); }

  // Part B: option results, folders, user choices and the run record.
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  // Written by the install task, read by the window thread and the feedback threads at any time.
  SharedInt32 error_code = 0;
  SharedInt32 detail_code_0 = 0;
  SharedInt32 detail_code_1 = 0;
  SharedInt32 detail_code_2 = 0;
  SharedInt32 detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;
  char16_t ssd_install_drive = 0;
  std::vector<char16_t> ssd_drives;
  std::u16string download_directory;
  std::u16string install_dir;
  std::u16string data_dir;
  bool authorize_option_checked = false;
  std::vector<CarouselImage> carousel_images;
  bool desktop_link_user_choice = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  std::string exp_id;
  std::string install_source;
  std::string from_source;
  int64_t duration = 0;
  int64_t install_start_time = 0;

 private:
  CommandLineOptions options_;
  std::string self_path_;
};

// The one instance, published during static initialisation.
extern GlobalConfig* g_config;

// Whether the engine is already installed; probed once per process.
bool IsEngineInstalledCached();
// Whether the configured app is to be handed to the store client.
bool ShouldHandOverApp();
// Whether the package comes from the partner SDK.
bool IsPartnerSdkSource();

// Store-client setting defaults ("PreDownloadSwitch" -> 1).
const std::map<std::string, int64_t>& AppSettingDefaults();
int64_t AppSettingDefault(const std::string& name);
