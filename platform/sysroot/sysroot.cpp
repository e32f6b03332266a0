#include "platform/sysroot/sysroot.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/sysroot/json_file.h"
#include "platform/sysroot/utf.h"

namespace sysroot {

namespace detail {
// Defined in settings_defaults.cpp and not declared in sysroot.h, so the namespace and signature
// here must stay equal to the definition there.
nlohmann::json DefaultSettings();
}

namespace {

// One complete load result. Load() fills it and hands it out as const, so a thread holding a
// snapshot sees root, drives and settings that belong together even while another thread reloads.
struct State {
  fs::path root;
  // Empty means success, here and in the other error texts; EnsureRoot() and Load() test for
  // exactly that.
  std::string root_error;
  std::string tag;
  std::string user;
  std::vector<Drive> drives;
  std::string drive_error;
  std::string settings_error;
  // Starts as an empty object, not null, so lookups with find() simply miss when machine.json is
  // absent or unusable.
  nlohmann::json machine = nlohmann::json::object();
  nlohmann::json settings = nlohmann::json::object();
};

// Not recursive: code that runs under it, Load() above all, must not call Snap() or a public
// function that uses Snap(), or the thread would block on itself.
std::mutex g_mu;
// The loaded facts, guarded by g_mu. Never destroyed: detached threads may still ask for a path or
// a setting while the process exits.
std::shared_ptr<const State>& StateSlot() {
  // A function-local static is built on first use, so a query made while other static objects are
  // being constructed still finds a valid slot.
  static auto* slot = new std::shared_ptr<const State>();
  return *slot;
}
// Starts at 1, so the first Reload() makes it 2.
uint64_t g_generation = 1;             // guarded by g_mu

// An unset variable and an empty one look the same to callers; both make them move on to their
// next choice.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Picks the first non-empty source in order: KESTRIO_SYSROOT, XDG_DATA_HOME, HOME, the password
// entry of the effective user, and finally "/". The first is used as the root itself; the others
// get the kestrio/sysroot tail added.
fs::path DefaultRootPath() {
  std::string root = Env("KESTRIO_SYSROOT");
  // A relative value is resolved against the working directory at load time, so a later change of
  // directory does not move the root.
  if (!root.empty()) return fs::absolute(fs::path(root)).lexically_normal();
  std::string xdg = Env("XDG_DATA_HOME");
  if (!xdg.empty()) return fs::path(xdg) / "kestrio" / "sysroot";
  std::string home = Env("HOME");
  if (home.empty()) {
    if (const passwd* pw = getpwuid(geteuid())) home = pw->pw_dir;
  }
  if (home.empty()) home = "/";
  return fs::path(home) / ".local" / "share" / "kestrio" / "sysroot";
}

// Mixes each byte in with XOR and then multiplies, with unsigned wraparound. Processes that share
// a root find each other's named objects through this text, so changing a constant, the step order
// or the length would separate builds that run side by side.
std::string Fnv1aHex(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  // Keeps the first 12 of the 16 hex digits, which are the upper 48 bits of the hash; the zero
  // padding in the format guarantees that 12 digits exist.
  return std::string(buf, 12);
}

// Reads one optional key with a strict type check chosen at compile time from T. A wrong type
// gives false and an error text, and leaves the output unset.
template <typename T>
bool TakeOptional(const nlohmann::json& obj, const char* key, std::optional<T>* out, std::string* err) {
  auto it = obj.find(key);
  // An absent key is a success with the output still empty; this is how a caller tells "not
  // stated" from "stated as false or 0".
  if (it == obj.end()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      *err = std::string("\"") + key + "\" must be true or false";
      return false;
    }
    *out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      *err = std::string("\"") + key + "\" must be a text";
      return false;
    }
    *out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, int>) {
    // The range is checked in 64 bits before narrowing to int, so 5000000000 is refused instead of
    // being cut down to some other disk number.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 1'000'000) {
      *err = std::string("\"") + key + "\" must be a small non-negative integer";
      return false;
    }
    *out = static_cast<int>(it->get<int64_t>());
  } else {
    // Takes the full unsigned 64-bit range, which byte counts need: 22548578304 would not fit in
    // an int.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
      *err = std::string("\"") + key + "\" must be a non-negative integer";
      return false;
    }
    *out = it->get<uint64_t>();
  }
  return true;
}

// Whether a settings.json value can stand for a setting whose compiled default is `def`: a value
// of the same JSON type; for a number, also a text holding a whole number (SettingInt reads it).
bool SettingFits(const nlohmann::json& def, const nlohmann::json& v) {
  // Numbers are handled before the general type comparison because the JSON library keeps signed
  // and unsigned integers as different types; comparing types alone could refuse an integer for
  // its sign.
  if (def.is_number_integer()) {
    if (v.is_number_integer()) return true;
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a value
    // left by an earlier call would make a good text look bad.
    errno = 0;
    (void)std::strtoll(s.c_str(), &end, 10);
    // The end pointer must reach the terminator: "8081" fits, while "8081x" stops at the x and ""
    // has no digits. SettingInt() applies the same test, and the two must agree, or an accepted
    // text would later read as the caller's default.
    return !s.empty() && end && *end == '\0' && errno == 0;
  }
  return def.type() == v.type();
}

// Words the expected type for the message in Load(); the integer test covers signed and unsigned
// alike.
const char* TypeName(const nlohmann::json& def) {
  if (def.is_number_integer()) return "an integer";
  if (def.is_string()) return "a string";
  if (def.is_boolean()) return "a boolean";
  return def.type_name();
}

// Parses drives.json. False (with a reason) leaves `out` untouched.
bool ParseDriveTable(const nlohmann::json& j, const fs::path& root, std::vector<Drive>* out,
                     std::string* err) {
  if (!j.is_object()) {
    *err = "drives.json must be an object of drive letters";
    return false;
  }
  // Collected in a local list and moved out at the very end, so a bad entry late in the table
  // cannot leave half a table behind.
  std::vector<Drive> drives;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    // Accepts "D:" as well as "D". The colon is cut before the length test, so both spellings go
    // through the same checks.
    if (key.size() == 2 && key[1] == ':') key.resize(1);
    if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0]))) {
      *err = "drives.json: \"" + it.key() + "\" is not a drive letter";
      return false;
    }
    const auto& v = it.value();
    if (!v.is_object()) {
      *err = "drives.json: drive " + key + " must be an object";
      return false;
    }
    Drive d;
    // Stored in upper case because FindDrive() and ToNative() raise the letter they look for and
    // then compare directly.
    d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    std::optional<std::string> path;
    std::string e;
    if (!TakeOptional(v, "path", &path, &e) || !TakeOptional(v, "fixed", &d.fixed, &e) ||
        !TakeOptional(v, "fs", &d.fs_type, &e) || !TakeOptional(v, "ssd", &d.ssd, &e) ||
        !TakeOptional(v, "usb", &d.usb, &e) || !TakeOptional(v, "disk", &d.physical_disk, &e) ||
        !TakeOptional(v, "free_bytes", &d.free_bytes, &e) ||
        !TakeOptional(v, "total_bytes", &d.total_bytes, &e)) {
      *err = "drives.json: drive " + key + ": " + e;
      return false;
    }
    std::string lower(1, static_cast<char>(std::tolower(static_cast<unsigned char>(d.letter))));
    // Without a path, "E" gets the folder drive_e, the same name ToNative() falls back to for a
    // letter missing from the table.
    fs::path folder = path ? fs::path(*path) : fs::path("drive_" + lower);
    if (folder.is_relative()) folder = root / folder;
    d.folder = folder.lexically_normal();
    // A path such as "disks/d/" keeps an empty last component after normalizing; taking the parent
    // drops it and leaves .../disks/d. For "/" the parent is "/" again.
    if (d.folder.filename().empty()) d.folder = d.folder.parent_path();
    // JSON keys that differ as texts can still name one drive: "c" and "C:" both become C, so the
    // check runs on the finished letter.
    if (std::any_of(drives.begin(), drives.end(), [&](const Drive& o) { return o.letter == d.letter; })) {
      *err = "drives.json: drive " + key + " is listed twice";
      return false;
    }
    drives.push_back(std::move(d));
  }
  // Besides giving Drives() its order, this settles ties in FromNative(): when two drives share a
  // folder, the lower letter wins.
  std::sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
  *out = std::move(drives);
  return true;
}

// Creates a folder with mode 0700 less the umask and tells whether a folder is there afterwards.
// One that already exists keeps its mode. err may be null when the caller does not need the
// reason.
bool MakeDir0700(const fs::path& p, std::string* err) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return true;
  // Missing parents get the default mode, not 0700. A failure here is not tested, because the
  // mkdir below then fails as well and supplies the reason.
  fs::create_directories(p.parent_path(), ec);
  // EEXIST is let through because another process may create the folder between the check above
  // and this call.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    if (err) *err = "cannot create " + p.string() + ": " + std::strerror(errno);
    return false;
  }
  // Tells the two meanings of EEXIST apart: a folder made by someone else is fine, a plain file of
  // that name is not.
  if (!fs::is_directory(p, ec)) {
    if (err) *err = p.string() + " exists and is not a folder";
    return false;
  }
  return true;
}

// Tries machine.json "user", the password entry of the effective user, then $USER. The literal
// "user" comes last, so the result is never empty and C:\Users\<login> always has a last part.
std::string DefaultUser(const nlohmann::json& machine) {
  auto it = machine.find("user");
  if (it != machine.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  if (const passwd* pw = getpwuid(geteuid())) {
    if (pw->pw_name && *pw->pw_name) return pw->pw_name;
  }
  std::string u = Env("USER");
  return u.empty() ? "user" : u;
}

// Indexed by the numeric value of Folder, so the order must follow the enum: Temp is enumerator 5
// and entry 5. machine.json refers to folders by these texts, so renaming one changes which
// entries match.
const char* const kFolderNames[] = {
    "ProgramFiles", "ProgramFilesX86", "CommonAppData", "AppData",        "LocalAppData",
    "Temp",         "Profile",         "Desktop",       "CommonDesktop",  "StartMenu",
    "Programs",     "CommonStartMenu", "CommonPrograms", "Windows",       "System",
};

// Pure text without overrides: SpecialFolder() applies those from machine.json first, while Load()
// uses these standard values directly to build the C: tree.
std::string StandardFolder(Folder f, const std::string& user) {
  const std::string profile = "C:\\Users\\" + user;
  switch (f) {
    case Folder::ProgramFiles: return "C:\\Program Files";
    case Folder::ProgramFilesX86: return "C:\\Program Files (x86)";
    case Folder::CommonAppData: return "C:\\ProgramData";
    case Folder::AppData: return profile + "\\AppData\\Roaming";
    case Folder::LocalAppData: return profile + "\\AppData\\Local";
    case Folder::Temp: return profile + "\\AppData\\Local\\Temp\\";
    case Folder::Profile: return profile;
    case Folder::Desktop: return profile + "\\Desktop";
    case Folder::CommonDesktop: return "C:\\Users\\Public\\Desktop";
    case Folder::StartMenu: return profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
    case Folder::Programs: return profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    case Folder::CommonStartMenu: return "C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    case Folder::CommonPrograms: return "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    case Folder::Windows: return "C:\\Windows";
    case Folder::System: return "C:\\Windows\\System32";
  }
  // Reached only for a number cast to Folder that matches no enumerator.
  return {};
}

// Splits a Windows-form text after its drive into segments; "." is dropped and ".." never climbs
// above the drive's root, as on Windows.
std::vector<std::string> Segments(std::string_view rest) {
  // Runs of separators produce no empty segments. For example, "\a\\.\b\..\c" gives a and c: the
  // dot is dropped, and ".." removes b.
  std::vector<std::string> segs;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == '\\' || rest[i] == '/')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != '\\' && rest[j] != '/') ++j;
    if (j > i) {
      std::string seg(rest.substr(i, j - i));
      if (seg == ".") {
      } else if (seg == "..") {
        if (!segs.empty()) segs.pop_back();
      } else {
        segs.push_back(std::move(seg));
      }
    }
    i = j;
  }
  return segs;
}

std::shared_ptr<const State> Load() {
  auto st = std::make_shared<State>();
  st->root = DefaultRootPath();
  MakeDir0700(st->root, &st->root_error);
  std::error_code ec;
  fs::path real = fs::weakly_canonical(st->root, ec);
  st->tag = Fnv1aHex((ec ? st->root : real).string());

  std::string err;
  if (auto m = ReadJsonFile(st->root / "machine.json", &err); m && m->is_object()) {
    st->machine = *m;
  } else if (!err.empty()) {
    std::fprintf(stderr, "kestrio: %s; machine facts are probed\n", err.c_str());
  }
  st->user = DefaultUser(st->machine);

  err.clear();
  bool have_table = false;
  if (auto d = ReadJsonFile(st->root / "drives.json", &err)) {
    have_table = ParseDriveTable(*d, st->root, &st->drives, &err);
  }
  if (!have_table) {
    if (!err.empty()) {
      st->drive_error = err;
      std::fprintf(stderr, "kestrio: %s; using the default drive table\n", err.c_str());
    }
    Drive c;
    c.letter = 'C';
    c.folder = st->root / "drive_c";
    st->drives = {c};
  }

  st->settings = detail::DefaultSettings();
  err.clear();
  // A file named in the environment is the user's own choice and may be a link; the root's own
  // file is not followed, as no file of the root is.
  const std::string settings_file = Env("KESTRIO_SETTINGS");
  const fs::path sp = settings_file.empty() ? st->root / "settings.json" : fs::path(settings_file);
  const auto note = [&](const std::string& why) {
    if (!st->settings_error.empty()) st->settings_error += "; ";
    st->settings_error += why;
  };
  if (auto s = ReadJsonFile(sp, &err, /*follow_link=*/!settings_file.empty())) {
    if (s->is_object()) {
      const std::string file = sp.filename().string();
      for (auto it = s->begin(); it != s->end(); ++it) {
        auto def = st->settings.find(it.key());
        if (def == st->settings.end()) {
          // Most likely a misspelt key, which would otherwise leave its setting at the default in
          // silence. Reported only: the value stays readable under its name, as it always was.
          std::string why = file + ": \"" + it.key() + "\" is not a setting";
          std::fprintf(stderr, "kestrio: %s; ignored\n", why.c_str());
          note(why);
        } else if (!SettingFits(*def, it.value())) {
          // Reported like a bad drives.json key; the compiled default stays.
          std::string why = file + ": \"" + it.key() + "\" must be " + TypeName(*def) + ", not " + it.value().dump();
          std::fprintf(stderr, "kestrio: %s; using its default %s\n", why.c_str(), def->dump().c_str());
          note(why);
          continue;
        }
        st->settings[it.key()] = it.value();
      }
    } else {
      std::fprintf(stderr, "kestrio: %s is not an object; using the default settings\n", sp.c_str());
    }
  } else {
    if (err.empty() && !settings_file.empty()) err = sp.string() + " does not exist";
    if (!err.empty()) {
      std::fprintf(stderr, "kestrio: %s; using the default settings\n", err.c_str());
      note(err);
    }
  }

  // The standard C: tree, so that special folders exist as on a fresh Windows machine.
  if (st->root_error.empty()) {
    const fs::path c = [&] {
      for (const auto& d : st->drives)
        if (d.letter == 'C') return d.folder;
      return st->root / "drive_c";
    }();
    MakeDir0700(c, nullptr);
    const std::string user = st->user;
    for (Folder f : {Folder::ProgramFiles, Folder::ProgramFilesX86, Folder::CommonAppData, Folder::AppData,
                     Folder::LocalAppData, Folder::Temp, Folder::Desktop, Folder::CommonDesktop,
                     Folder::Programs, Folder::CommonPrograms, Folder::System}) {
      std::string win = StandardFolder(f, user);
      fs::path p = c;
      for (auto& s : Segments(std::string_view(win).substr(2))) p /= s;
      fs::create_directories(p, ec);
    }
    // The temporary folder is private to its owner: the installer deletes and creates there.
    fs::path temp = c / "Users" / user / "AppData" / "Local" / "Temp";
    ::chmod(temp.c_str(), 0700);
  }
  return st;
}

// Returns a shared pointer by value, so the State stays alive for its holder after a Reload().
// Loading happens inside the lock: threads that arrive meanwhile wait and then get the same State
// instead of loading a second one.
std::shared_ptr<const State> Snap() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::shared_ptr<const State>& state = StateSlot();
  if (!state) state = Load();
  return state;
}

// The pointer leads into st, so the caller must hold its snapshot for as long as it uses the
// value; the Machine readers below keep theirs in a local.
const nlohmann::json* MachineValue(const State& st, std::string_view key) {
  auto it = st.machine.find(std::string(key));
  return it == st.machine.end() ? nullptr : &*it;
}

}  // namespace

fs::path Root() { return Snap()->root; }

// Reports the outcome of the attempt made during loading and does not try again; after a failure,
// a new attempt needs a Reload() first.
bool EnsureRoot(std::string* error) {
  auto st = Snap();
  if (!st->root_error.empty()) {
    if (error) *error = "system root: " + st->root_error;
    return false;
  }
  return true;
}

// Loads nothing itself. Dropping the State and raising the counter under one lock keeps another
// thread from seeing one change without the other.
void Reload() {
  std::lock_guard<std::mutex> lk(g_mu);
  StateSlot().reset();
  ++g_generation;
}

uint64_t Generation() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_generation;
}

std::string NamespaceTag() { return Snap()->tag; }

fs::path ObjectDir(std::string_view ns) {
  auto st = Snap();
  fs::path base = st->root / "objects";
  // Made as a step of its own so that it gets mode 0700; as a mere missing parent of the next
  // folder it would get the default mode.
  MakeDir0700(base, nullptr);
  // Only the exact text "Global" selects the shared folder; other names go to the per-user one,
  // such as local-1000 for user id 1000.
  fs::path dir = ns == "Global" ? base / "global" : base / ("local-" + std::to_string(geteuid()));
  MakeDir0700(dir, nullptr);
  return dir;
}

std::vector<Drive> Drives() { return Snap()->drives; }

std::string DriveTableError() { return Snap()->drive_error; }

std::string SettingsError() { return Snap()->settings_error; }

std::optional<Drive> FindDrive(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& d : Snap()->drives)
    if (d.letter == up) return d;
  return std::nullopt;
}

// Chooses a base folder from the drive part, then appends the cleaned segments. With no D in the
// table, "D:\a\..\b.txt" becomes <root>/drive_d/b.txt. Letter case after the drive is kept, and
// nothing checks that the result exists.
fs::path ToNative(std::string_view win) {
  auto st = Snap();
  fs::path base;
  std::string_view rest = win;
  bool absolute = false;
  if (win.size() >= 2 && std::isalpha(static_cast<unsigned char>(win[0])) && win[1] == ':') {
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(win[0])));
    // What follows the colon counts from the drive's root even without a separator, so "C:x" and
    // "C:\x" give the same path.
    rest = win.substr(2);
    absolute = true;
    auto it = std::find_if(st->drives.begin(), st->drives.end(), [&](const Drive& d) { return d.letter == up; });
    if (it != st->drives.end()) {
      base = it->folder;
    } else if (up == 'Z') {
      base = "/";
    } else {
      base = st->root / ("drive_" + std::string(1, static_cast<char>(std::tolower(up))));
    }
  } else if (!win.empty() && (win[0] == '\\' || win[0] == '/')) {
    absolute = true;
    auto it = std::find_if(st->drives.begin(), st->drives.end(), [](const Drive& d) { return d.letter == 'C'; });
    base = it != st->drives.end() ? it->folder : st->root / "drive_c";
  }
  fs::path out = base;
  // A segment contains no separator, so appending cannot restart the path at the host root, and
  // ".." was already resolved without climbing above the base.
  for (auto& s : Segments(rest)) out /= s;
  if (!absolute && out.empty()) return fs::path();
  return out;
}

fs::path ToNative(std::u16string_view win) { return ToNative(utf::Utf16ToUtf8(win)); }

std::string FromNative(const fs::path& native) {
  auto st = Snap();
  std::error_code ec;
  fs::path p = fs::absolute(native, ec).lexically_normal();
  if (ec) p = native.lexically_normal();
  // A trailing slash leaves an empty file name; dropping it makes "/a/b/" and "/a/b" the same. The
  // host root is excluded because it has no file name either.
  if (p.filename().empty() && p != p.root_path()) p = p.parent_path();

  // Splitting into whole components keeps /r/drive_c2 from counting as inside /r/drive_c, which a
  // comparison of plain texts would allow.
  auto components = [](const fs::path& x) {
    std::vector<std::string> v;
    for (const auto& c : x.relative_path()) {
      if (!c.empty()) v.push_back(c.string());
    }
    return v;
  };
  const auto pc = components(p);
  char best = 'Z';
  size_t best_len = 0;
  bool found = false;
  for (const auto& d : st->drives) {
    auto dc = components(d.folder);
    if (dc.size() > pc.size()) continue;
    if (!std::equal(dc.begin(), dc.end(), pc.begin())) continue;
    // The found flag lets a drive mapped to "/" win with zero components. After that a longer
    // match is needed: with C at /r/c and D at /r/c/d, the path /r/c/d/x becomes D:\x.
    if (!found || dc.size() > best_len) {
      best = d.letter;
      best_len = dc.size();
      found = true;
    }
  }
  std::string out(1, best);
  out += ":\\";
  // Skips the components the drive's folder stands for. With C at /r/drive_c, /r/drive_c/Users/a
  // gives C:\Users\a, and the folder itself gives "C:\". Without a match the whole path follows
  // "Z:\", as in Z:\etc\hosts.
  for (size_t i = found ? best_len : 0; i < pc.size(); ++i) {
    if (i > (found ? best_len : 0)) out += '\\';
    out += pc[i];
  }
  return out;
}

std::u16string FromNativeW(const fs::path& native) { return utf::Utf8ToUtf16(FromNative(native)); }

// Looks only at the end of a, so a separator at the start of b is kept and doubles up; ToNative()
// collapses such runs.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  out += b;
  return out;
}

// Must follow the same rules as the UTF-8 form, so that both give the same path text.
std::u16string Join(std::u16string_view a, std::u16string_view b) {
  if (a.empty()) return std::u16string(b);
  std::u16string out(a);
  if (out.back() != u'\\' && out.back() != u'/') out += u'\\';
  out += b;
  return out;
}

const char* FolderName(Folder f) {
  auto i = static_cast<size_t>(f);
  // A number outside the enum gives "" rather than a read past the table.
  return i < std::size(kFolderNames) ? kFolderNames[i] : "";
}

std::optional<std::string> SpecialFolder(Folder f) {
  auto st = Snap();
  const std::string name = FolderName(f);
  // Checked before "folders", so a folder named in both places counts as unknown.
  if (auto it = st->machine.find("unknown_folders"); it != st->machine.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string() && v.get<std::string>() == name) return std::nullopt;
  }
  // A replacement is returned exactly as written. An entry that is not a text is ignored, and the
  // standard folder applies.
  if (auto it = st->machine.find("folders"); it != st->machine.end() && it->is_object()) {
    auto o = it->find(name);
    if (o != it->end() && o->is_string()) return o->get<std::string>();
  }
  return StandardFolder(f, st->user);
}

std::optional<std::u16string> SpecialFolderW(Folder f) {
  auto s = SpecialFolder(f);
  if (!s) return std::nullopt;
  return utf::Utf8ToUtf16(*s);
}

std::string UserName() { return Snap()->user; }

nlohmann::json Machine() { return Snap()->machine; }

// Integers count as true when not 0. A text such as "true" gives nullopt, as an absent key does,
// so the caller can fall back to another source.
std::optional<bool> MachineBool(std::string_view key) {
  auto st = Snap();
  const auto* v = MachineValue(*st, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  return std::nullopt;
}

// The counterpart of MachineBool(): true and false read as 1 and 0. Fractions and texts give
// nullopt and are not converted.
std::optional<int64_t> MachineInt(std::string_view key) {
  auto st = Snap();
  const auto* v = MachineValue(*st, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return std::nullopt;
}

std::optional<std::string> MachineString(std::string_view key) {
  auto st = Snap();
  const auto* v = MachineValue(*st, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A single text is treated as a list of one. Elements that are not texts are skipped, so ["a", 5,
// "b"] gives a and b.
std::vector<std::string> MachineStrings(std::string_view key) {
  auto st = Snap();
  std::vector<std::string> out;
  const auto* v = MachineValue(*st, key);
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Values that are not texts come back in their JSON spelling, so the number 8081 reads as "8081".
// A null reads as "", like an unknown key.
std::string Setting(std::string_view key) {
  auto st = Snap();
  auto it = st->settings.find(std::string(key));
  if (it == st->settings.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// def is returned for an unknown key and for a value that is no whole number. It comes from the
// caller and is separate from the compiled default, which is already in the settings.
int64_t SettingInt(std::string_view key, int64_t def) {
  auto st = Snap();
  auto it = st->settings.find(std::string(key));
  if (it == st->settings.end()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end && *end == '\0' && errno == 0) return v;
  }
  return def;
}

// Accepts a boolean or an integer; a text, even "true", gives def.
bool SettingBool(std::string_view key, bool def) {
  auto st = Snap();
  auto it = st->settings.find(std::string(key));
  if (it == st->settings.end()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  return def;
}

// A full copy, which also includes keys from the file that have no compiled default.
nlohmann::json Settings() { return Snap()->settings; }

}  // namespace sysroot
