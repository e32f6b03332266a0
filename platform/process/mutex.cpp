// Named mutexes: an exclusive flock on a lock file per name. The kernel drops the lock when the
// holder's last descriptor closes, which includes its death, so a crashed holder never leaves the
// mutex taken. Lock files stay on disk; only holding the lock counts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <openssl/evp.h>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"

namespace process {

namespace fs = std::filesystem;

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    char a = s[k], b = prefix[k];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr)) return "0";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < n; ++k) {
    out.push_back(hex[md[k] >> 4]);
    out.push_back(hex[md[k] & 15]);
  }
  return out;
}

// Object names may hold any character; the file name keeps letters, digits, '-', '_' and '.'
// (not in front) and writes every other byte as %XX. Long names end in a hash of the whole name.
std::string SafeFileName(std::string_view name) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (size_t k = 0; k < name.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(name[k]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && k > 0);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.empty()) out = "%00";
  if (out.size() > 160) out = out.substr(0, 96) + "~" + Sha256Hex(name).substr(0, 32);
  return out;
}

// Whether any process holds an flock on the file (dev, inode), from /proc/locks. Unreadable
// means "held": the caller then refuses rather than takes over.
bool HeldPerProcLocks(const struct stat& st) {
  std::ifstream in("/proc/locks");
  if (!in) return true;
  char want[96];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(in, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:123 0 EOF"; waiters carry "->" and hold nothing.
    if (line.find("->") != std::string::npos) continue;
    if (line.find("FLOCK") == std::string::npos) continue;
    size_t at = line.find(want);
    if (at == std::string::npos) continue;
    size_t end = at + std::strlen(want);
    if (at > 0 && line[at - 1] == ' ' && (end == line.size() || line[end] == ' ')) return true;
  }
  return false;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Serialises the replacement of stale lock files among the processes of this root.
class DirLock {
 public:
  explicit DirLock(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

fs::path NamedObjectPath(std::string_view name, std::string_view suffix) {
  std::string_view ns = "Local";
  if (StartsWithNoCase(name, "Global\\")) {
    ns = "Global";
    name.remove_prefix(7);
  } else if (StartsWithNoCase(name, "Local\\")) {
    name.remove_prefix(6);
  }
  return sysroot::ObjectDir(ns) / (SafeFileName(name) + std::string(suffix));
}

NamedMutex::NamedMutex(NamedMutex&& o) noexcept : fd_(o.fd_), error_(o.error_) { o.fd_ = -1; }

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    error_ = o.error_;
    o.fd_ = -1;
  }
  return *this;
}

void NamedMutex::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NamedMutex::Status NamedMutex::TryCreate(std::string_view name) {
  Release();
  error_ = 0;
  const fs::path path = NamedObjectPath(name, ".lock");
  const uid_t me = ::geteuid();
  // A few rounds cover a lock file that another process replaces while this one looks at it.
  for (int round = 0; round < 8; ++round) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    bool foreign = false;
    if (fd < 0) {
      if (errno == ELOOP) {
        error_ = kErrorAccessDenied;
        return Status::kAccessDenied;
      }
      if (errno != EACCES) {
        error_ = ErrnoToWindowsError(errno);
        return Status::kError;
      }
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone again: try anew
        error_ = kErrorAccessDenied;
        return Status::kAccessDenied;
      }
      foreign = true;
    } else {
      if (::fstat(fd, &st) != 0) {
        error_ = ErrnoToWindowsError(errno);
        ::close(fd);
        return Status::kError;
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        error_ = kErrorAccessDenied;
        return Status::kAccessDenied;
      }
      foreign = st.st_uid != me;
    }

    if (!foreign) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Status::kAlreadyExists;
        error_ = ErrnoToWindowsError(e);
        return Status::kError;
      }
      // The file may have been replaced between open and flock; the lock only counts on the
      // file that the name leads to.
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 && SameFile(now, st)) {
        fd_ = fd;
        return Status::kCreated;
      }
      ::close(fd);
      continue;
    }

    // Another user's lock file: never lock it. While it is held, the mutex is theirs; a file that
    // nobody holds is stale (its holder ended) and is replaced by one of ours.
    if (fd >= 0) ::close(fd);
    if (HeldPerProcLocks(st)) {
      error_ = kErrorAccessDenied;
      return Status::kAccessDenied;
    }
    DirLock dl(path.parent_path());
    struct stat again {};
    if (!dl.ok()) {
      error_ = kErrorAccessDenied;
      return Status::kAccessDenied;
    }
    if (::lstat(path.c_str(), &again) != 0) continue;
    if (!SameFile(again, st)) continue;  // someone replaced it meanwhile: look again
    if (HeldPerProcLocks(again)) {
      error_ = kErrorAccessDenied;
      return Status::kAccessDenied;
    }
    if (::unlink(path.c_str()) != 0) {
      error_ = kErrorAccessDenied;
      return Status::kAccessDenied;
    }
  }
  error_ = kErrorAccessDenied;
  return Status::kAccessDenied;
}

}  // namespace process
