// The service manager, driver devices and token privileges, as far as machine.json describes them.
#include <cstring>
#include <mutex>
#include <set>

#include "platform/probe/internal.h"
#include "platform/probe/probe.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"

namespace probe {

namespace {

constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

std::u16string Wide(std::string_view s) { return registry::FromUtf8(s).value_or(std::u16string()); }

// Callers check ValidName first, directly or through ReadEntry, because a separator in name would
// make the path reach a different key.
std::u16string ServiceKey(std::string_view name) {
  std::u16string k(kServicesKey);
  k += u"\\";
  k += Wide(name);
  return k;
}

// A service name is one key name: no separators, not empty.
bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= registry::kMaxKeyNameChars && name.find('\\') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

// Running services of this process, for the current system root.
struct RunState {
  std::mutex mu;
  uint64_t generation = 0;
  std::set<std::string> running;  // upper-case service names
  std::set<std::string> privileges;
};
RunState& State() {
  static RunState* s = new RunState();  // never destroyed: probes may run on threads until exit
  return *s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Locks the state and forgets the running set of an earlier system root.
std::unique_lock<std::mutex> LockState() {
  // The caller must keep the returned lock in a variable while it uses State(). The mutex is not
  // recursive, so a second LockState call while the first lock is held would deadlock.
  RunState& s = State();
  std::unique_lock<std::mutex> lk(s.mu);
  if (s.generation != sysroot::Generation()) {
    s.generation = sysroot::Generation();
    s.running.clear();
  }
  return lk;
}

std::optional<nlohmann::json> ManagerSpec() {
  const nlohmann::json m = sysroot::Machine();
  auto it = m.find("service_manager");
  if (it == m.end() || !it->is_object()) return std::nullopt;
  return *it;
}

// The machine.json entry of a driver file name (case-insensitive), when there is one.
std::optional<std::pair<std::string, nlohmann::json>> DriverSpec(std::string_view file_name) {
  // Walks the entries because a JSON lookup would be case-sensitive. The returned name has the
  // spelling of machine.json, not the caller's.
  auto spec = ManagerSpec();
  if (!spec) return std::nullopt;
  auto drivers = spec->find("drivers");
  if (drivers == spec->end() || !drivers->is_object()) return std::nullopt;
  for (auto it = drivers->begin(); it != drivers->end(); ++it)
    if (it.value().is_object() && Upper(it.key()) == Upper(file_name)) return std::make_pair(it.key(), it.value());
  return std::nullopt;
}

std::optional<uint32_t> SpecU32(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t v = it->get<int64_t>();
  // Accepts 0 to 4294967295. An unsigned JSON number too big for int64_t turns negative in the
  // conversion and is refused by the same test.
  if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string FileNameOf(std::string_view win_path) {
  const size_t cut = win_path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? win_path : win_path.substr(cut + 1));
}

bool ReadText(HKEY key, std::u16string_view name, std::string* out) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (registry::QueryValue(key, name, &type, &data) != registry::ERROR_SUCCESS) return false;
  if ((type != registry::REG_SZ && type != registry::REG_EXPAND_SZ) || data.size() % 2 != 0) return false;
  std::u16string w(data.size() / 2, u'\0');
  std::memcpy(w.data(), data.data(), data.size());
  // Stored text can carry its terminator, as WriteText's does; cutting at the first NUL keeps it
  // out of the result.
  if (auto nul = w.find(u'\0'); nul != std::u16string::npos) w.resize(nul);
  *out = registry::ToUtf8(w);
  return true;
}

// A missing value, another type or a wrong size reads as 0, which callers cannot tell from a
// stored 0.
uint32_t ReadDword(HKEY key, std::u16string_view name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (registry::QueryValue(key, name, &type, &data) != registry::ERROR_SUCCESS || type != registry::REG_DWORD ||
      data.size() != 4)
    return 0;
  uint32_t v = 0;
  std::memcpy(&v, data.data(), 4);
  return v;
}

// The terminator is part of the stored data: "ab" becomes three units, 6 bytes.
registry::Status WriteText(HKEY key, std::u16string_view name, uint32_t type, std::string_view text) {
  std::u16string w = Wide(text);
  w.push_back(u'\0');
  return registry::SetValue(key, name, type,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 2));
}

registry::Status WriteDword(HKEY key, std::u16string_view name, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return registry::SetValue(key, name, registry::REG_DWORD, std::span<const uint8_t>(b, 4));
}

struct Entry {
  uint32_t type = 0;
  std::string image_path;
};
// nullopt means a bad name or a key that does not open. Absent values do not fail the read; they
// leave type 0 or an empty image_path, and StartService refuses an empty path.
std::optional<Entry> ReadEntry(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  registry::Key key;
  if (registry::OpenKey(HKEY_LOCAL_MACHINE, ServiceKey(name), registry::KEY_READ, &key) != registry::ERROR_SUCCESS)
    return std::nullopt;
  Entry e;
  e.type = ReadDword(key.get(), u"Type");
  ReadText(key.get(), u"ImagePath", &e.image_path);
  return e;
}

}  // namespace

// The service calls below start with this check and pass its error code on unchanged; 0 means
// success. Nothing stays open between calls.
uint32_t OpenServiceManager() {
  if (!ManagerSpec()) return kErrorCallNotImplemented;
  if (!process::IsElevated()) return kErrorAccessDenied;
  return 0;
}

uint32_t CreateService(std::string_view name, const ServiceConfig& config) {
  if (uint32_t e = OpenServiceManager()) return e;
  if (!ValidName(name)) return kErrorInvalidParameter;
  registry::Key key;
  bool created = false;
  if (registry::CreateKey(HKEY_LOCAL_MACHINE, ServiceKey(name), registry::KEY_ALL_ACCESS, &key, &created) !=
      registry::ERROR_SUCCESS)
    return kErrorAccessDenied;
  // CreateKey also opens an existing key, so created tells a new service from a name already
  // taken.
  if (!created) return kErrorServiceExists;
  const bool ok = WriteText(key.get(), u"DisplayName", registry::REG_SZ, config.display_name) == 0 &&
                  WriteDword(key.get(), u"Type", config.type) == 0 &&
                  WriteDword(key.get(), u"Start", config.start) == 0 &&
                  WriteDword(key.get(), u"ErrorControl", config.error_control) == 0 &&
                  WriteText(key.get(), u"ImagePath", registry::REG_EXPAND_SZ, config.binary_path) == 0;
  // A half-written key would make the next attempt fail with kErrorServiceExists, so it is
  // removed, after its handle is released.
  if (!ok) {
    key.reset();
    registry::DeleteTree(HKEY_LOCAL_MACHINE, ServiceKey(name));
    return kErrorAccessDenied;
  }
  return 0;
}

uint32_t OpenService(std::string_view name) {
  if (uint32_t e = OpenServiceManager()) return e;
  return ReadEntry(name) ? 0 : kErrorServiceDoesNotExist;
}

// Starting loads no code: it checks the image file and the machine.json entry, then records the
// name as running.
uint32_t StartService(std::string_view name) {
  if (uint32_t e = OpenServiceManager()) return e;
  auto entry = ReadEntry(name);
  if (!entry) return kErrorServiceDoesNotExist;
  {
    // The inner scope releases the lock before the file checks and the second LockState below.
    // Looking here first also reports a running service as such even when its image file has gone.
    auto lk = LockState();
    if (State().running.count(Upper(name))) return kErrorServiceAlreadyRunning;
  }
  std::error_code ec;
  if (entry->image_path.empty() || !std::filesystem::is_regular_file(sysroot::ToNative(entry->image_path), ec))
    return kErrorFileNotFound;
  if (entry->type != kServiceKernelDriver || !DriverSpec(FileNameOf(entry->image_path))) return kErrorBadExeFormat;
  auto lk = LockState();
  // Another thread may have started the same service since the first look; insert reports that, so
  // just one caller gets 0.
  if (!State().running.insert(Upper(name)).second) return kErrorServiceAlreadyRunning;
  return 0;
}

uint32_t StopService(std::string_view name) {
  if (uint32_t e = OpenServiceManager()) return e;
  if (!ReadEntry(name)) return kErrorServiceDoesNotExist;
  auto lk = LockState();
  return State().running.erase(Upper(name)) ? 0 : kErrorServiceNotActive;
}

uint32_t DeleteService(std::string_view name) {
  if (uint32_t e = OpenServiceManager()) return e;
  if (!ReadEntry(name)) return kErrorServiceDoesNotExist;
  {
    // The name leaves the running set before the key goes, so a service created later under the
    // same name starts out stopped.
    auto lk = LockState();
    State().running.erase(Upper(name));
  }
  return registry::DeleteTree(HKEY_LOCAL_MACHINE, ServiceKey(name)) == registry::ERROR_SUCCESS ? 0
                                                                                               : kErrorAccessDenied;
}

namespace {

// The driver file name of the running kernel-driver service that offers `device`, if any.
std::optional<std::string> RunningDriverOf(std::string_view device) {
  // Works on a copy so that the lock is not held during the registry and JSON reads. The names are
  // upper-case, so ReadEntry depends on key lookup ignoring case.
  std::vector<std::string> running;
  {
    auto lk = LockState();
    running.assign(State().running.begin(), State().running.end());
  }
  for (const std::string& service : running) {
    auto entry = ReadEntry(service);
    if (!entry || entry->type != kServiceKernelDriver) continue;
    auto spec = DriverSpec(FileNameOf(entry->image_path));
    if (!spec) continue;
    auto dev = spec->second.find("device");
    if (dev != spec->second.end() && dev->is_string() && Upper(dev->get<std::string>()) == Upper(device))
      return spec->first;
  }
  return std::nullopt;
}

}  // namespace

uint32_t OpenDevice(std::string_view name, DeviceHandle* out) {
  if (!ManagerSpec()) return kErrorFileNotFound;
  auto driver = RunningDriverOf(name);
  if (!driver) return kErrorFileNotFound;
  // out may be null to ask only whether the device can be opened. The handle receives just the
  // driver file name.
  if (out) out->driver = *driver;
  return 0;
}

uint32_t DeviceControl(const DeviceHandle& device, uint32_t control_code, uint32_t input, uint32_t* output) {
  auto spec = DriverSpec(device.driver);
  if (!spec) return kErrorFileNotFound;
  auto dev = spec->second.find("device");
  // Checked on each call, so a handle stops working once no running service offers its device.
  if (dev == spec->second.end() || !dev->is_string() || !RunningDriverOf(dev->get<std::string>()))
    return kErrorFileNotFound;
  // An absent key compares unequal to each value. With control_code 5, input 7 and answer 9, code
  // 6 gives kErrorInvalidFunction, code 5 with input 8 gives kErrorInvalidParameter, and 5 with 7
  // yields 9.
  if (SpecU32(spec->second, "control_code") != control_code) return kErrorInvalidFunction;
  if (SpecU32(spec->second, "input") != input) return kErrorInvalidParameter;
  auto answer = SpecU32(spec->second, "answer");
  if (!answer) return kErrorInvalidFunction;
  if (output) *output = *answer;
  return 0;
}

bool AdjustPrivilege(std::string_view name, bool enable) {
  // Checks the form alone: "Se", at least one character and "Privilege" make 2 + 1 + 9 = 12, so
  // "SePrivilege" with 11 is refused.
  if (name.size() < 12 || name.substr(0, 2) != "Se" || name.substr(name.size() - 9) != "Privilege") return false;
  auto lk = LockState();
  if (enable) State().privileges.insert(std::string(name));
  else State().privileges.erase(std::string(name));
  return true;
}

bool PrivilegeEnabled(std::string_view name) {
  auto lk = LockState();
  return State().privileges.count(std::string(name)) != 0;
}

}  // namespace probe
