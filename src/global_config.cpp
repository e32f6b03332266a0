/*
 * Builds the installer's settings in layers: defaults, then a JSON text taken from the from-source
 * option or from a block at the end of the executable, then the command-line options, which win
 * where they parse. Init runs these steps in order, choosing the drives in between, and records
 * the channel, client type and source text in the registry unless the engine is already installed.
 * The free functions do the parsing and file reading and hold no state; the results live in the
 * one GlobalConfig that g_config points to, whose constructor already reads the process's
 * arguments.
 */
#include "global_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/codec.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/machine_probes.h"
#include "platform/sysroot/sysroot.h"

namespace {

// The 20 long options. All but from-source are applied by ParseCmd, in this order.
const char* const kOptionNames[] = {
    "force-channel",       "pullup-type",      "mode",       "show-install-tips", "disable-self-update",
    "full-install",        "auto-start-market", "client-type", "create-desktop-link",
    "create-start-menu-link", "show-tray-icon", "app-id",      "app-install-mode",  "pseudo-protocol",
    "download-directory",  "engine-type",      "install-action", "install-ui",      "sdk-product",
    "from-source",
};

constexpr uint16_t kTrailerMagic = 3828;
// Two bytes of magic, four of length, 32 digits and a NUL at offset 38; the fortieth byte is not
// looked at.
constexpr size_t kTrailerSize = 40;
// A channel block is a few hundred bytes; a larger one is refused before it is read, so that a
// doctored file cannot make the installer read, log and store megabytes.
constexpr uint32_t kMaxPayloadBytes = 1u << 20;
// Texts copied into log lines are cut to this many bytes.
constexpr size_t kMaxLoggedTextBytes = 4096;

// `text` cut to at most kMaxLoggedTextBytes, without leaving a broken UTF-8 sequence at the cut.
std::string_view CutForLog(std::string_view text) {
  if (text.size() <= kMaxLoggedTextBytes) return text;
  size_t cut = kMaxLoggedTextBytes;
  // Back over continuation bytes to the first byte of the sequence that the cut splits, and drop
  // that sequence when it does not end before the cut.
  size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  // A three-byte character that starts at byte 4094 ends at 4097, past the cut at 4096, so the cut
  // moves back to 4094. One that starts at 4093 ends exactly at 4096 and is kept.
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(text[lead - 1]);
    const size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (len > 1 && lead - 1 + len > cut) cut = lead - 1;
  }
  return text.substr(0, cut);
}

// Splits the NUL-terminated arguments and drops the first, the program name: "setup", "--mode",
// "1" gives "--mode", "1". Empty arguments are kept, since an option may have an empty value. If
// the file cannot be read the list is empty.
std::vector<std::string> ProcessArguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    if (!first) args.emplace_back(all.substr(start, i - start));
    first = false;
    start = i + 1;
  }
  return args;
}

// JSON members by kind; every conversion refuses values that do not fit the member.
bool TakeU64(const nlohmann::json& v, std::optional<uint64_t>* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    // The JSON parser stores non-negative integers as unsigned, so this branch is there for the
    // negative ones, which are refused.
    int64_t i = v.get<int64_t>();
    if (i < 0) return false;
    *out = static_cast<uint64_t>(i);
  } else if (v.is_number_float()) {
    // The fraction goes before the range check: 12.9 reads as 12 and -0.5 as 0. The upper bound is
    // 2^64, the first value that no longer fits; converting it or anything larger would be
    // undefined behaviour.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return false;
    *out = static_cast<uint64_t>(d);
  } else {
    // Text is not converted, so "5" in quotes is refused, and so is null.
    return false;
  }
  return true;
}

// With allow_bool, true and false are stored as 1 and 0, so a switch may be written either way.
// Without it a boolean is refused, as for types and modes, where 1 is one choice among several.
bool TakeI32(const nlohmann::json& v, std::optional<int32_t>* out, bool allow_bool) {
  if (v.is_boolean()) {
    if (!allow_bool) return false;
    *out = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared at full width before narrowing; otherwise 4294967297 would turn into 1.
    if (u > static_cast<uint64_t>(INT32_MAX)) return false;
    *out = static_cast<int32_t>(u);
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) return false;
    *out = static_cast<int32_t>(i);
  } else if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < INT32_MIN || d > INT32_MAX) return false;
    *out = static_cast<int32_t>(d);
  } else {
    return false;
  }
  return true;
}

bool TakeText(const nlohmann::json& v, std::optional<std::string>* out) {
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

// Collects into a local list, so one entry that is not text refuses the whole array and leaves
// *out untouched. An empty array is accepted.
bool TakeTextList(const nlohmann::json& v, std::optional<std::vector<std::string>>* out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

// Reads exactly n bytes at an offset; false on any short read.
bool ReadAt(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked for, so each round continues at off + done. A result
    // of 0 means the end of the file, which counts as a short read.
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Compares the stored digest with the computed one whatever the case of the hexadecimal letters.
// The casts matter because tolower is undefined for negative char values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// One line per failed registry write: the key, the value name and why it failed.
void LogFailedRegistryWrite(HKEY hive, std::u16string_view key, std::u16string_view name,
                            std::string why = registry::LastErrorDetail()) {
  // The default for `why` is evaluated at the call, so the call has to follow the failed write
  // directly. A caller that touches the registry in between passes a detail it saved earlier, as
  // Init does for ClientType.
  if (why.empty()) why = "unknown error";
  KLOG("write registry value failed: {}\\{} value {}: {}", utils::WideToUtf8(registry::HiveName(hive)),
       utils::WideToUtf8(key), utils::WideToUtf8(name), why);
}

GlobalConfig* MakeGlobalConfig() {
  static GlobalConfig instance;
  return &instance;
}

}  // namespace

// Filled in while this file's globals are initialised; an initialiser in another source file may
// run earlier and still see null.
GlobalConfig* g_config = MakeGlobalConfig();

// The whole text must be one decimal number in range. "-1" is accepted; "", "+5", " 5", "12px" and
// "2147483648" give no value.
std::optional<int32_t> ParseInt32(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Same rules as ParseInt32, except that a minus sign is refused too, so "-1" does not wrap round
// to a huge number.
std::optional<uint64_t> ParseUint64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

CommandLineOptions ParseCommandLineOptions(const std::vector<std::string>& args) {
  CommandLineOptions result;
  CLI::App app;
  // Unknown arguments are set aside instead of raising an error, which would end the parse.
  app.allow_extras();
  app.set_help_flag();  // "--help" is an unknown argument like any other
  std::vector<CLI::Option*> opts;
  for (const char* name : kOptionNames) {
    auto* o = app.add_option(std::string("--") + name);
    // When an option is repeated, the last one counts.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    o->allow_extra_args(false);
    opts.push_back(o);
  }
  // "--name=value" becomes "--name" "value", so that an empty value after the equals sign is a
  // value and never takes the next argument. CLI11 wants the arguments in reverse order.
  std::vector<std::string> rev;
  // Walking backwards, "--mode=2" pushes "2" and then "--mode", which CLI11 takes from the end of
  // the list as name, then value. The split is at the first equals sign, so a value may contain
  // more of them. Arguments without the leading dashes stay whole.
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const size_t eq = it->find('=');
    if (it->rfind("--", 0) == 0 && eq != std::string::npos) {
      rev.push_back(it->substr(eq + 1));
      rev.push_back(it->substr(0, eq));
    } else {
      rev.push_back(*it);
    }
  }
  try {
    app.parse(rev);
  } catch (const CLI::ParseError&) {
    // Not reported: the options read before the error stand.
  }
  // opts and kOptionNames run in parallel. Only options that were given enter the map, so ParseCmd
  // can tell an absent option from an empty one and leave its setting alone.
  for (size_t i = 0; i < opts.size(); ++i) {
    const auto& got = opts[i]->results();
    if (!got.empty()) result.values[kOptionNames[i]] = got.back();
  }
  return result;
}

// All or nothing: *out changes only on success, and *error is set on every failure. Unknown keys
// are ignored.
bool ParseInstallConfig(const std::string& text, InstallConfig* out, std::string* error) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    *error = e.what();
    return false;
  }
  if (!j.is_object()) {
    *error = "the channel settings are not a JSON object";
    return false;
  }
  InstallConfig c;  // defaults; replaces *out only when every present key reads
  bool ok = true;
  std::string bad;
  auto member = [&](const char* key, auto&& take) {
    auto it = j.find(key);
    // A missing key keeps its default. After the first refusal the remaining members are skipped,
    // so the error names the first bad one.
    if (it == j.end() || !ok) return;
    if (!take(*it)) {
      ok = false;
      bad = key;
    }
  };
  member("channel_id", [&](const auto& v) { return TakeU64(v, &c.channel_id); });
  member("build_id", [&](const auto& v) { return TakeU64(v, &c.build_id); });
  member("source_trace", [&](const auto& v) { return TakeText(v, &c.source_trace); });
  member("version", [&](const auto& v) { return TakeText(v, &c.version); });
  member("client_type", [&](const auto& v) { return TakeI32(v, &c.client_type, false); });
  member("kestrio_main_version", [&](const auto& v) { return TakeText(v, &c.kestrio_main_version); });
  member("app_type", [&](const auto& v) { return TakeI32(v, &c.app_type, false); });
  member("app_id", [&](const auto& v) { return TakeText(v, &c.app_id); });
  member("display_name", [&](const auto& v) { return TakeText(v, &c.display_name); });
  member("auto_start_market", [&](const auto& v) { return TakeI32(v, &c.auto_start_market, true); });
  member("create_desktop_link", [&](const auto& v) { return TakeI32(v, &c.create_desktop_link, true); });
  member("create_start_menu_link", [&](const auto& v) { return TakeI32(v, &c.create_start_menu_link, true); });
  member("create_service", [&](const auto& v) { return TakeI32(v, &c.create_service, true); });
  member("show_tray_icon", [&](const auto& v) { return TakeI32(v, &c.show_tray_icon, true); });
  member("client_pseudo_protocol", [&](const auto& v) { return TakeText(v, &c.client_pseudo_protocol); });
  member("carousel_image_url", [&](const auto& v) { return TakeTextList(v, &c.carousel_image_url); });
  member("install_mode", [&](const auto& v) { return TakeI32(v, &c.install_mode, false); });
  member("pullup_type", [&](const auto& v) { return TakeI32(v, &c.pullup_type, false); });
  member("app_pullup_type", [&](const auto& v) { return TakeI32(v, &c.app_pullup_type, false); });
  member("install_priority", [&](const auto& v) { return TakeI32(v, &c.install_priority, false); });
  if (!ok) {
    *error = "[json.exception.type_error] member \"" + bad + "\" has a type it does not accept or is out of range";
    return false;
  }
  *out = std::move(c);
  return true;
}

// Finds the block from the end of the file: payload first, then the 40-byte trailer. In a file of
// 1000 bytes with a payload length of 200, the trailer starts at 960 and the payload at 760. Every
// failure is logged and gives no value.
std::optional<std::string> ReadChannelBlock(const std::string& host_path) {
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    KLOG("GetFileSizeEx failed.");
    return std::nullopt;
  }
  // Declared once the descriptor is known to be open, so each return from here on closes it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char trailer[kTrailerSize];
  // A file shorter than the trailer cannot hold one: the same failure as a failed read.
  if (size < kTrailerSize || !ReadAt(fd, trailer, kTrailerSize, static_cast<off_t>(size - kTrailerSize))) {
    KLOG("ReadFile read magic block failed.");
    return std::nullopt;
  }
  // Put together byte by byte as little-endian, so neither the alignment of the buffer nor the
  // byte order of the machine matters: 0xF4 0x0E gives 3828.
  const uint16_t magic = static_cast<uint16_t>(trailer[0] | (trailer[1] << 8));
  const uint32_t length = static_cast<uint32_t>(trailer[2]) | (static_cast<uint32_t>(trailer[3]) << 8) |
                          (static_cast<uint32_t>(trailer[4]) << 16) | (static_cast<uint32_t>(trailer[5]) << 24);
  if (magic != kTrailerMagic || length == 0) {
    KLOG("compare magic failed.");
    return std::nullopt;
  }
  if (length > kMaxPayloadBytes) {
    KLOG("install json too large: {} bytes (at most {})", length, kMaxPayloadBytes);
    return std::nullopt;
  }
  // The length is checked against the bytes before the trailer before anything is allocated.
  if (length > size - kTrailerSize) {
    KLOG("ReadFile failed.");
    return std::nullopt;
  }
  std::string payload(length, '\0');
  if (!ReadAt(fd, payload.data(), length, static_cast<off_t>(size - kTrailerSize - length))) {
    KLOG("ReadFile failed.");
    return std::nullopt;
  }
  // The digits: exactly 32 hexadecimal characters, ended by the NUL inside the trailer.
  std::string_view digits(reinterpret_cast<const char*>(trailer + 6), 32);
  const bool well_formed = trailer[38] == '\0' && std::all_of(digits.begin(), digits.end(), [](char ch) {
                             return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                           });
  // The digest covers all `length` bytes, including any NUL and what follows it, so it has to be
  // checked before the payload is shortened below.
  if (!well_formed || !EqualsIgnoreCase(utils::TextMd5(payload), digits)) {
    KLOG("install json md5 mismatch");
    return std::nullopt;
  }
  // Text after the first NUL is padding to the reader and is cut off, since the JSON parser would
  // refuse it.
  const size_t nul = payload.find('\0');
  if (nul != std::string::npos) payload.resize(nul);
  return payload;
}

GlobalConfig::GlobalConfig() { options_ = ParseCommandLineOptions(ProcessArguments()); }

// Replaces the earlier options as a whole. It must come before Init, because settings that Init
// has already derived are not worked out again.
void GlobalConfig::SetCommandLine(const std::vector<std::string>& args) { options_ = ParseCommandLineOptions(args); }

void GlobalConfig::Init() {
  // The order matters: InitInstallConfig may overwrite the whole InstallConfig part, and
  // ChooseInstallDirectories sets download_directory, so ParseCmd has to come last for its options
  // to survive.
  InitInstallConfig();
  ChooseInstallDirectories();
  ParseCmd();
  KLOG("install version: {}", *version);
  // With the engine installed, the registry values below are left as they are; the settings in
  // memory are still those of this run.
  if (IsEngineInstalledCached()) return;
  KLOG("set channel id: {}", *channel_id);
  auto& paths = PathsConfig::Instance();
  // The values below share this key. ChannelId keeps only the low 32 bits of the number:
  // 4294967301 is stored as 5.
  const std::u16string key = paths.RegKey(ComponentType::kOther);
  // The run goes on whatever these writes give, but a failed one must not pass in silence.
  if (!utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", *channel_id & 0xFFFFFFFFull))
    LogFailedRegistryWrite(HKEY_LOCAL_MACHINE, key, u"ChannelId");
  if (paths.ClientType() == -1 && !paths.SetClientType(*client_type)) {
    // HKEY_CURRENT_USER is written only after HKEY_LOCAL_MACHINE worked: read back which one failed.
    const std::string why = registry::LastErrorDetail();
    const uint64_t wanted = static_cast<uint64_t>(static_cast<int64_t>(*client_type));
    // If HKEY_LOCAL_MACHINE already holds the wanted number, that write worked and the failure
    // lies with HKEY_CURRENT_USER. The number is sign-extended first, so a negative type compares
    // as 64 bits.
    const bool machine_ok = utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ClientType") == wanted;
    LogFailedRegistryWrite(machine_ok ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, key, u"ClientType", why);
  }
  if (!utils::RegWriteString(HKEY_LOCAL_MACHINE, key, u"InstallSource", utils::Utf8ToWide(install_source)))
    LogFailedRegistryWrite(HKEY_LOCAL_MACHINE, key, u"InstallSource");
}

void GlobalConfig::InitInstallConfig() {
  // When the option is present, even with an empty value, the executable is not read and no digest
  // is checked.
  if (const std::string* fs = options_.Find("from-source")) {
    install_source = utils::WideToUtf8(utils::Utf8ToWide(*fs));
    from_source = install_source;
  } else {
    ReadInstallConfig();
  }
  KLOG("install source: {}", CutForLog(install_source));
  InstallConfig parsed;
  std::string error;
  // Without a channel block the text is empty, which is not JSON; that ends in the log line below
  // and the defaults stay in force.
  if (ParseInstallConfig(install_source, &parsed, &error)) {
    // Assigns only the InstallConfig base; the members GlobalConfig adds, such as install_source,
    // keep their values.
    static_cast<InstallConfig&>(*this) = parsed;
  } else {
    KLOG("parse install json failed: {} raw: {}", CutForLog(error), CutForLog(install_source));
  }
  // The list is appended to, not rebuilt, so this is meant to run once per object. The optional is
  // read without a check: the defaults of InstallConfig must supply a value.
  for (const auto& url : *carousel_image_url) carousel_images.push_back(CarouselImage{false, url, {}});
  const std::string& proto = *client_pseudo_protocol;
  if (!proto.empty()) {
    size_t pos = install_source.find(proto);
    // Takes the first occurrence out of the raw JSON text, so that InstallSource is stored without
    // it. The search uses the decoded value, so one written with JSON escapes is not found and the
    // text stays whole. A value from the pseudo-protocol option arrives later, in ParseCmd, and is
    // not removed.
    if (pos != std::string::npos) {
      install_source.erase(pos, proto.size());
      from_source = install_source;
    }
  }
}

void GlobalConfig::ReadInstallConfig() {
  std::string self = self_path_;
  if (self.empty()) {
    // With the error code, a failed read_symlink gives an empty path instead of an exception;
    // ReadChannelBlock then fails to open it and reports that.
    std::error_code ec;
    self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  // Cleared first, so a failed read leaves both texts empty and not with an earlier source.
  install_source.clear();
  from_source.clear();
  if (auto payload = ReadChannelBlock(self)) {
    install_source = *payload;
    from_source = install_source;
  }
}

void GlobalConfig::ChooseInstallDirectories() {
  env::FixedDriveMap map;
  std::optional<env::SsdDriveChoice> ssd = map.FindSsdDrive(true);
  ssd_drives.clear();
  for (char16_t letter : map.ssd_letters()) {
    // Only drives that are not on USB and carry NTFS or ReFS are listed.
    if (env::IsUsbDrive(letter) || !env::IsNtfsOrRefs(letter)) continue;
    ssd_drives.push_back(letter);
  }
  const env::DataDriveChoice data = env::PickDataDrive();
  char16_t install_letter = data.drive_letter;
  ssd_install_drive = 0;
  // The engine goes to the SSD only with more than 20 GiB free; exactly 20 is not enough. With 35
  // GiB free on D and E as the data drive, install_dir is on D and data_dir on E. Otherwise both
  // use the data drive and ssd_install_drive stays 0.
  if (ssd && ssd->free_gib > 20) {
    install_letter = ssd->drive_letter;
    ssd_install_drive = ssd->drive_letter;
  }
  install_dir = std::u16string(1, install_letter) + u":\\Program Files\\Zanthem\\Kestrio";
  data_dir = std::u16string(1, data.drive_letter) + u":\\KestrioData";
  // A default only: ParseCmd replaces it when download-directory is given.
  download_directory = data_dir + u"\\Component";
}

void GlobalConfig::ParseCmd() {
  auto text = [&](const char* name) { return options_.Find(name); };
  // An absent option and one that is not a valid number both give no value, so a mistyped number
  // leaves the setting from the JSON or the default in place.
  auto int_opt = [&](const char* name) -> std::optional<int32_t> {
    const std::string* v = text(name);
    return v ? ParseInt32(*v) : std::nullopt;
  };
  if (const std::string* v = text("force-channel")) {
    if (auto c = ParseUint64(*v)) {
      KLOG("[ForceChannel][Origin]:{} [Force]: {}", *channel_id, *c);
      channel_id = *c;
    }
  }
  if (auto v = int_opt("pullup-type")) pullup_type = *v;
  if (auto v = int_opt("mode")) install_mode = *v;
  // For the three boolean settings, any number other than 0 means true, negative ones included.
  if (auto v = int_opt("show-install-tips")) show_install_tips = *v != 0;
  if (auto v = int_opt("disable-self-update")) disable_self_update = *v != 0;
  if (auto v = int_opt("full-install")) full_install = *v != 0;
  if (auto v = int_opt("auto-start-market")) auto_start_market = *v;
  if (auto v = int_opt("client-type")) client_type = *v;
  if (auto v = int_opt("create-desktop-link")) create_desktop_link = *v;
  if (auto v = int_opt("create-start-menu-link")) create_start_menu_link = *v;
  if (auto v = int_opt("show-tray-icon")) show_tray_icon = *v;
  if (const std::string* v = text("app-id")) app_id = *v;
  // The names cross here: app-install-mode sets install_priority, while install_mode comes from
  // the option called mode.
  if (auto v = int_opt("app-install-mode")) install_priority = *v;
  if (const std::string* v = text("pseudo-protocol")) client_pseudo_protocol = *v;
  if (const std::string* v = text("download-directory")) download_directory = utils::Utf8ToWide(*v);
  if (auto v = int_opt("engine-type")) engine_type = *v;
  if (auto v = int_opt("install-action")) install_action = *v;
  if (auto v = int_opt("install-ui")) install_ui = *v;
  if (const std::string* v = text("sdk-product")) sdk_product = *v;
  KLOG("[PullupType]: {} [InstallMode]: {}", *pullup_type, *install_mode);
}

bool IsEngineInstalledCached() {
  // Once per system root, which means once per process outside the tests (only they switch
  // roots); the answer stays even after the install task has installed the engine. The lock is
  // never destroyed: detached threads may ask while the process exits.
  static auto* mu = new std::mutex;
  static auto* root = new std::string;
  static bool known = false;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(*mu);
  const std::string now = sysroot::Root().string();
  // The lock is held during the check itself, so threads that ask at the same time wait for one
  // answer instead of each looking for the engine.
  if (!known || *root != now) {
    installed = PathsConfig::Instance().IsEngineInstalled();
    *root = now;
    known = true;
  }
  return installed;
}

bool ShouldHandOverApp() {
  const std::string& id = *g_config->app_id;
  // rfind with position 0 tests the prefix only, so an id with this text further in still passes.
  if (id.empty() || id.rfind("com.dudivizu.install.", 0) == 0) return false;
  return *g_config->app_pullup_type != 2;
}

// The match is exact and case-sensitive; source_trace must hold a value, as its default or from
// the JSON.
bool IsPartnerSdkSource() { return *g_config->source_trace == "DudivIzu"; }

// Built on the first call, so it can also be used while other globals are being initialised.
const std::map<std::string, int64_t>& AppSettingDefaults() {
  static const std::map<std::string, int64_t> table = {{"PreDownloadSwitch", 1}};
  return table;
}

// A name that is not in the table throws std::out_of_range, so a new setting needs its entry above
// before it is asked for.
int64_t AppSettingDefault(const std::string& name) { return AppSettingDefaults().at(name); }
