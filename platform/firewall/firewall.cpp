#include "platform/firewall/firewall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sysroot/json_file.h"
#include "platform/sysroot/sysroot.h"

namespace firewall {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A rule store is a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxStoreBytes = 4u << 20;
// Another process holds the lock only for one read-modify-write; waiting longer than this means
// it is stuck, and the store counts as unavailable.
constexpr auto kLockWait = std::chrono::seconds(10);

fs::path StorePath() { return sysroot::Root() / "firewall.json"; }
// The lock needs a file of its own: WriteStore replaces firewall.json by rename, and a flock on
// the old file would not exclude a process that opens the new one.
fs::path LockPath() { return sysroot::Root() / "firewall.lock"; }

// Holds the flock for one scope. The constructor can fail, so callers must test held() before
// touching the store. Locks of separate objects conflict even within one process, so taking a
// second one inside an exclusive one would wait out the deadline and fail.
class StoreLock {
 public:
  explicit StoreLock(int how) {
    if (!sysroot::EnsureRoot()) return;
    fd_ = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // Polled without blocking, because a blocking flock has no time limit. Contention and signals
    // are retried after 5 ms; another error gives up at once.
    while (flock(fd_, how | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the flock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The store's JSON, or nothing when it is unavailable. A missing file is an empty store.
std::optional<json> ReadStore() {
  std::string text, error;
  switch (sysroot::ReadSmallFile(StorePath(), kMaxStoreBytes, /*follow_link=*/false, &text, &error)) {
    case sysroot::FileRead::kMissing: return json{{"rules", json::array()}};
    case sysroot::FileRead::kRefused: return std::nullopt;
    case sysroot::FileRead::kOk: break;
  }
  // Nesting is limited: the store is copied and dumped recursively.
  auto j = sysroot::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("rules");
  if (it == j->end() || !it->is_array()) return std::nullopt;
  return j;
}

// The caller must hold the exclusive lock, or two writers could each replace the other's change.
// The temporary file is in the store's directory so that the rename stays within one file system.
bool WriteStore(const json& j) {
  const std::string text = j.dump(2) + "\n";
  std::string tmp = (sysroot::Root() / "firewall.json.XXXXXX").string();
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even after an earlier
  // failure.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), StorePath().c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable. Its result is not reported, since the
  // new store is already in place.
  int dir = open(sysroot::Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool Refused(std::string_view op) {
  const json m = sysroot::Machine();
  auto fw = m.find("firewall");
  if (fw == m.end() || !fw->is_object()) return false;
  auto refuse = fw->find("refuse");
  if (refuse == fw->end() || !refuse->is_array()) return false;
  for (const auto& v : *refuse) {
    if (v.is_string() && v.get<std::string>() == op) return true;
  }
  return false;
}

// Entries that are not objects or have no string name never match, so edits pass over them and
// write them back.
bool Named(const json& e, std::string_view name) {
  if (!e.is_object()) return false;
  auto it = e.find("name");
  return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// A member of the wrong type gives the fallback instead of an exception. Integers must fit 32
// bits: 4294967295 for profiles gives the fallback 0.
template <typename T>
T Member(const json& e, const char* key, T fallback) {
  auto it = e.find(key);
  if (it == e.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    return it->is_number_integer() && it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX
               ? static_cast<T>(it->get<int64_t>())
               : fallback;
  }
}

std::optional<Owner> OwnerOf(const json& e) {
  auto pid = e.find("owner_pid");
  auto start = e.find("owner_start_time");
  if (pid == e.end() || start == e.end() || !pid->is_number_integer() || !start->is_number_unsigned()) {
    return std::nullopt;
  }
  return Owner{pid->get<int64_t>(), start->get<uint64_t>()};
}

void SetOwner(json& e, const Owner& o) {
  e["owner_pid"] = o.pid;
  e["owner_start_time"] = o.start_time;
}

// The start time of a running process, from /proc/<pid>/stat; nothing for an ended one.
std::optional<uint64_t> StartTime(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text, error;
  if (sysroot::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096, true, &text, &error) !=
      sysroot::FileRead::kOk) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so count from the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) fields.emplace_back(text, i, j - i);
    if (j < text.size() && text[j] == '\n') break;
    i = j;
  }
  // fields[0] is the state (field 3), the start time is field 22.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(fields[19].c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0') return std::nullopt;
  return v;
}

Rule FromJson(const json& e) {
  Rule r;
  r.name = Member<std::string>(e, "name", "");
  r.application = Member<std::string>(e, "application", "");
  r.enabled = Member<bool>(e, "enabled", false);
  r.action = Member<std::string>(e, "action", "");
  r.direction = Member<std::string>(e, "direction", "");
  r.protocol = Member<std::string>(e, "protocol", "");
  r.profiles = Member<int32_t>(e, "profiles", 0);
  r.owner = OwnerOf(e);
  return r;
}

json ToJson(const Rule& r) {
  json e{{"name", r.name},     {"application", r.application}, {"enabled", r.enabled}, {"action", r.action},
         {"direction", r.direction}, {"protocol", r.protocol},       {"profiles", r.profiles}};
  if (r.owner) SetOwner(e, *r.owner);
  return e;
}

// One locked read-modify-write. change edits the rules and says whether there is anything to
// write; false from it, an unavailable store or a failed write gives false.
template <typename Change>
bool Modify(Change change) {
  StoreLock lock(LOCK_EX);
  if (!lock.held()) return false;
  auto j = ReadStore();
  if (!j) return false;
  if (!change((*j)["rules"])) return false;
  return WriteStore(*j);
}

}  // namespace

Owner CurrentRun() {
  // Not cached: a forked child is a run of its own.
  const int64_t pid = ::getpid();
  return Owner{pid, StartTime(pid).value_or(0)};
}

bool Running(const Owner& owner) {
  auto start = StartTime(owner.pid);
  return start && *start == owner.start_time;
}

// The lock is released on return, so a later call on the Policy can still find the store
// unavailable.
std::optional<Policy> Policy::Open() {
  StoreLock lock(LOCK_SH);
  if (!lock.held() || !ReadStore()) return std::nullopt;
  return Policy();
}

std::vector<Rule> Policy::Rules() const {
  StoreLock lock(LOCK_SH);
  std::vector<Rule> out;
  if (!lock.held()) return out;
  auto j = ReadStore();
  if (!j) return out;
  for (const auto& e : (*j)["rules"]) {
    if (e.is_object() && e.contains("name") && e["name"].is_string()) out.push_back(FromJson(e));
  }
  return out;
}

std::optional<Rule> Policy::Find(std::string_view name) const {
  StoreLock lock(LOCK_SH);
  if (!lock.held()) return std::nullopt;
  auto j = ReadStore();
  if (!j) return std::nullopt;
  for (const auto& e : (*j)["rules"]) {
    if (Named(e, name)) return FromJson(e);
  }
  return std::nullopt;
}

bool Policy::SetApplication(std::string_view name, std::string_view application, std::optional<Owner> owner) {
  if (Refused("set_application")) return false;
  return Modify([&](json& rules) {
    for (auto& e : rules) {
      if (Named(e, name)) {
        e["application"] = std::string(application);
        if (owner) SetOwner(e, *owner);
        return true;
      }
    }
    return false;
  });
}

bool Policy::SetEnabled(std::string_view name, bool enabled, std::optional<Owner> owner) {
  if (Refused("set_enabled")) return false;
  return Modify([&](json& rules) {
    for (auto& e : rules) {
      if (Named(e, name)) {
        e["enabled"] = enabled;
        if (owner) SetOwner(e, *owner);
        return true;
      }
    }
    return false;
  });
}

bool Policy::TakeOver(std::string_view name, const Owner& by) {
  return Modify([&](json& rules) {
    for (auto& e : rules) {
      if (!Named(e, name)) continue;
      const auto owner = OwnerOf(e);
      if (!owner || *owner == by || Running(*owner)) return false;
      SetOwner(e, by);
      return true;
    }
    return false;
  });
}

bool Policy::Remove(std::string_view name, std::optional<std::string_view> only_if_application,
                    std::optional<Owner> only_if_owner) {
  if (Refused("remove")) return false;
  return Modify([&](json& rules) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (!Named(*it, name)) continue;
      if (only_if_application && Member<std::string>(*it, "application", "") != *only_if_application) {
        return false;
      }
      if (only_if_owner) {
        const auto owner = OwnerOf(*it);
        if (owner && *owner != *only_if_owner) return false;
      }
      rules.erase(it);
      return true;
    }
    return false;
  });
}

// Appends without looking for duplicates, so an older rule of the same name stays the one that
// Find and Remove pick.
bool Policy::Add(const Rule& rule) {
  if (Refused("add")) return false;
  return Modify([&](json& rules) {
    rules.push_back(ToJson(rule));
    return true;
  });
}

}  // namespace firewall
