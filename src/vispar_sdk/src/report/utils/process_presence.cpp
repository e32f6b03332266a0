#include "vispar_sdk/src/report/utils/process_presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <map>
#include <thread>

#include "platform/sysroot/sysroot.h"

namespace utils {

namespace {

std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    out += ok ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

bool SetLock(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  l.l_pid = 0;
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Names this process has joined; their descriptors stay open (and locked) until it exits.
// Never destroyed, so a join during static destruction still finds it.
std::mutex& JoinMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<std::string, int>& Joined() {
  static auto* joined = new std::map<std::string, int>();
  return *joined;
}

// ns + "/" + name -> lock path, so that leaving needs no system-root lookup at exit.
std::map<std::string, std::string>& JoinedNames() {
  static auto* names = new std::map<std::string, std::string>();
  return *names;
}

std::string LockPath(std::string_view ns, std::string_view name) {
  return (sysroot::ObjectDir(ns) / (SafeFileName(name) + ".presence")).string();
}

}  // namespace

Presence JoinPresence(std::string_view ns, std::string_view name,
                      const std::function<void()>& on_first, std::chrono::milliseconds max_wait) {
  std::lock_guard<std::mutex> guard(JoinMutex());
  std::string path = LockPath(ns, name);
  JoinedNames()[std::string(ns) + "/" + std::string(name)] = path;
  if (Joined().count(path)) return Presence::kJoined;

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Presence::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Presence::kFailed;
  }

  auto deadline = std::chrono::steady_clock::now() + max_wait;
  bool busy = false;
  for (;;) {
    if (SetLock(fd, F_WRLCK)) {
      if (on_first) {
        try {
          on_first();
        } catch (...) {
          // The work is the caller's; its failure must not leave the presence held exclusively.
        }
      }
      // Converting a held lock is atomic: no newcomer can take the exclusive lock in between.
      SetLock(fd, F_RDLCK);
      Joined().emplace(path, fd);
      return Presence::kFirst;
    }
    if (errno != EAGAIN && errno != EACCES) break;
    if (SetLock(fd, F_RDLCK)) {
      Joined().emplace(path, fd);
      return Presence::kJoined;
    }
    if (errno != EAGAIN && errno != EACCES) break;
    // Someone holds it exclusively: a newcomer doing its first-process work.
    busy = true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  return busy ? Presence::kJoined : Presence::kFailed;
}

bool LeavePresenceIfLast(std::string_view ns, std::string_view name,
                         const std::function<void()>& on_last) {
  std::lock_guard<std::mutex> guard(JoinMutex());
  auto named = JoinedNames().find(std::string(ns) + "/" + std::string(name));
  if (named == JoinedNames().end()) return false;
  auto it = Joined().find(named->second);
  if (it == Joined().end() || !SetLock(it->second, F_WRLCK)) return false;
  if (on_last) {
    try {
      on_last();
    } catch (...) {
    }
  }
  SetLock(it->second, F_RDLCK);
  return true;
}

}  // namespace utils
