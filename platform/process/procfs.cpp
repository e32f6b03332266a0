// Process lookup, process handles, elevation and CPU times, all read from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"

namespace process {

namespace fs = std::filesystem;

namespace {

// Reads at most max bytes of a small /proc file.
std::string ReadSmall(const std::string& path, size_t max) {
  // A file that cannot be opened gives an empty string, and a read error gives whatever was
  // gathered before it, so callers judge the content and get no error code.
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < max) {
    // Asking for no more than the remaining room keeps the result from ever growing past max.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// Gives an empty string when the link cannot be read. readlink writes no terminator, so the length
// comes from its return value.
std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string s(buf, static_cast<size_t>(n));
  // The kernel marks an executable whose file was replaced or removed.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    s.resize(s.size() - kDeleted.size());
  return s;
}

// The result is a view into p, so the caller's string has to outlive it. "/usr/bin/foo" gives
// "foo"; a path ending in a slash gives an empty name.
std::string_view BaseName(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The argv[0] test also runs when the exe link was readable but named something else, so a process
// can match by either name.
bool Matches(int pid, std::string_view name) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string exe = ReadLink(base + "/exe");
  if (!exe.empty() && EqualsNoCase(BaseName(exe), name)) return true;
  std::string cmd = ReadSmall(base + "/cmdline", 4096);
  // Arguments in cmdline are separated by NUL bytes; cutting at the first leaves argv[0] alone. A
  // process with an empty cmdline can match only through its exe link.
  size_t nul = cmd.find('\0');
  if (nul != std::string::npos) cmd.resize(nul);
  return !cmd.empty() && EqualsNoCase(BaseName(cmd), name);
}

// The value of NAME in a NUL-separated environment block; nullopt when it is not set.
std::optional<std::string> EnvValue(std::string_view block, std::string_view name) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\0', pos);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(pos, end - pos);
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

// Whether two host folders are the same: the same text once normalised, or the same folder.
bool SameFolder(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

uint64_t TicksTo100ns(uint64_t ticks) {
  static const long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  // Dividing first keeps the product small. At 100 ticks a second one tick is 100,000 units, so
  // 250 ticks give 25,000,000, which is 2.5 seconds.
  return ticks * (10'000'000ull / static_cast<uint64_t>(hz));
}

}  // namespace

// ---- ProcessHandle ---------------------------------------------------------------------------

ProcessHandle::~ProcessHandle() { Close(); }

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), fd_(o.fd_) {
  // The source must give up the descriptor, or its destructor would close the one now held here.
  o.fd_ = -1;
  o.pid_ = 0;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    Close();
    pid_ = o.pid_;
    fd_ = o.fd_;
    o.fd_ = -1;
    o.pid_ = 0;
  }
  return *this;
}

// Only fd_ is reset, so pid() still reports the old id after an explicit Close; valid() is what
// tells whether the handle is usable.
void ProcessHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProcessHandle::Terminate() {
  if (fd_ < 0) return false;
  // Signalling through the pidfd reaches the process that was opened even if its number has since
  // been reused. Success means the signal was sent; WaitForExit tells when the process has ended.
  return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
}

bool ProcessHandle::WaitForExit(int timeout_ms) {
  if (fd_ < 0) return false;
  // The deadline is fixed once, so polls restarted after a signal do not lengthen the total wait.
  // With a negative timeout it goes unused and wait stays -1, which blocks without limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // A spent deadline still allows one poll with 0, so a timeout of 0 is a plain check.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

ProcessHandle OpenProcess(int pid) {
  if (pid <= 0) return {};
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return {};
  // "All access" here means that this user may signal it.
  if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0) {
    ::close(fd);
    return {};
  }
  return ProcessHandle(pid, fd);
}

// ---- Lookup ----------------------------------------------------------------------------------

fs::path SystemRootOf(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  // The environment block as the process started (later setenv calls do not show here).
  const std::string env = ReadSmall(base + "/environ", 4u << 20);
  if (env.empty()) return {};
  const auto value = [&](std::string_view name) {
    auto v = EnvValue(env, name);
    return v ? *v : std::string();
  };
  if (std::string root = value("KESTRIO_SYSROOT"); !root.empty()) {
    fs::path p(root);
    if (p.is_relative()) p = fs::path(ReadLink(base + "/cwd")) / p;
    return p.lexically_normal();
  }
  if (std::string xdg = value("XDG_DATA_HOME"); !xdg.empty()) return fs::path(xdg) / "kestrio" / "sysroot";
  std::string home = value("HOME");
  if (home.empty()) {
    struct stat st;
    if (::stat(base.c_str(), &st) == 0) {
      std::vector<char> buf(16384);
      passwd pw{};
      passwd* found = nullptr;
      if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir) home = pw.pw_dir;
    }
  }
  if (home.empty()) home = "/";
  return fs::path(home) / ".local" / "share" / "kestrio" / "sysroot";
}

std::vector<int> FindProcessesByName(std::string_view name) {
  std::vector<int> out;
  if (name.empty()) return out;
  const fs::path root = sysroot::Root();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    if (!Matches(static_cast<int>(pid), name)) continue;
    const fs::path theirs = SystemRootOf(static_cast<int>(pid));
    if (!theirs.empty() && SameFolder(theirs, root)) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

ProcessList OpenProcessesByName(std::string_view name) {
  ProcessList out;
  for (int pid : FindProcessesByName(name)) {
    ProcessHandle h = OpenProcess(pid);
    if (h.valid()) out.push_back(std::move(h));
  }
  return out;
}

fs::path ExecutablePath() { return ReadLink("/proc/self/exe"); }

fs::path ModulePathOf(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  std::string maps = ReadSmall("/proc/self/maps", 64u << 20);
  size_t pos = 0;
  while (pos < maps.size()) {
    size_t eol = maps.find('\n', pos);
    if (eol == std::string::npos) eol = maps.size();
    std::string_view line(maps.data() + pos, eol - pos);
    pos = eol + 1;
    // "start-end perms offset dev inode   path"
    unsigned long long lo = 0, hi = 0;
    // Two 16-digit addresses and the dash take 33 characters, so 64 are enough; the copy supplies
    // the terminator that sscanf needs.
    if (std::sscanf(std::string(line.substr(0, 64)).c_str(), "%llx-%llx", &lo, &hi) != 2) continue;
    // The end address is exclusive: for 1000-2000, 0x1fff is inside and 0x2000 is not.
    if (a < lo || a >= hi) continue;
    // The fields before the path hold no slash, so the first one starts it. Anonymous memory and
    // entries like [heap] have none and give an empty path.
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) return {};
    std::string p(line.substr(slash));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      p.resize(p.size() - kDeleted.size());
    return p;
  }
  return {};
}

// ---- Elevation -------------------------------------------------------------------------------

bool IsElevated() {
  // A setting that is present wins either way, so false hides real root rights too.
  if (auto v = sysroot::MachineBool("elevated")) return *v;
  return ::geteuid() == 0;
}

// ---- CPU times -------------------------------------------------------------------------------

std::optional<ProcessTimes> GetProcessTimes(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string s = ReadSmall("/proc/" + std::to_string(pid) + "/stat", 4096);
  // The command name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = s.c_str() + close + 1;
  // Fields after the name: state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime(14) stime(15).
  char state = 0;
  // The ten skipped values are fields 4 to 13. tpgid may be -1, which %llu accepts and wraps; the
  // value is discarded.
  unsigned long long skip[10], utime = 0, stime = 0;
  int got = std::sscanf(p, " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state,
                        &skip[0], &skip[1], &skip[2], &skip[3], &skip[4], &skip[5], &skip[6], &skip[7],
                        &skip[8], &skip[9], &utime, &stime);
  // One state, ten skipped fields and two times make 13; a shorter line is refused rather than
  // reported as zero times.
  if (got != 13) return std::nullopt;
  ProcessTimes t;
  t.user = TicksTo100ns(utime);
  t.kernel = TicksTo100ns(stime);
  return t;
}

std::optional<SystemTimes> GetSystemTimes() {
  std::string s = ReadSmall("/proc/stat", 8192);
  // The blank after "cpu" tells the total line from per-processor ones such as "cpu0". An empty
  // read fails here too.
  if (s.compare(0, 4, "cpu ") != 0) return std::nullopt;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  int got = std::sscanf(s.c_str() + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice,
                        &system, &idle, &iowait, &irq, &softirq, &steal);
  // Only the first four counters are required; later ones missing from the line stay 0.
  if (got < 4) return std::nullopt;
  // Guest time is already part of user time, so it is not added again.
  SystemTimes t;
  t.idle = TicksTo100ns(idle + iowait);
  t.user = TicksTo100ns(user + nice);
  // Because idle is included, busy time is kernel + user - idle. At 100 ticks a second, idle 900
  // and iowait 100 give an idle of 100,000,000; with 40 ticks of system, interrupt and steal time,
  // kernel becomes 104,000,000.
  t.kernel = TicksTo100ns(system + irq + softirq + steal) + t.idle;
  return t;
}

}  // namespace process
