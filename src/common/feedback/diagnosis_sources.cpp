#include "common/feedback/diagnosis.h"
#include "common/feedback/diagnosis_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/folders.h"
#include "common/utils/process.h"
#include "common/utils/text.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probes.h"
#include "env/system_info.h"
#include "platform/process/process.h"
#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/vispar_client.h"

namespace diagnosis {

namespace detail {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::mutex& CollectionMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: a run may end while the program exits
  return *mu;
}

fs::path Native(const std::u16string& win) { return sysroot::ToNative(win); }

// Removes whatever is at p (a link itself, never what it points to), trying again a few times
// while files in it are still being closed.
void RemoveWithRetries(const fs::path& p) {
  // Ten attempts with 100 ms between them bound the wait to about a second plus the removals.
  // After that it gives up silently, so callers cannot assume that p is gone.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return;
    fs::remove_all(p, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

UniqueFd OpenFolderAt(int dir, const char* name) {
  return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

CopyResult CopyRegularFileAt(int dir, const char* name, int out, const std::string& target, uint64_t max_bytes,
                             uint64_t* size) {
  // O_NONBLOCK: something that is no regular file (a FIFO put in place of a log) must not hold
  // the open; it is refused by the fstat below.
  UniqueFd in(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in) return CopyResult::kFailed;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return CopyResult::kFailed;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (size) *size = length;
  if (length > max_bytes) return CopyResult::kTooLarge;
  UniqueFd copy(::openat(out, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!copy) return CopyResult::kFailed;
  char buf[65536];
  bool ok = true;
  uint64_t left = length;  // what was there at the open: a log that keeps growing is not followed
  while (ok && left > 0) {
    const ssize_t n = ::read(in.get(), buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;  // it shrank: what there is
    left -= static_cast<uint64_t>(n);
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(copy.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
  }
  if (::close(copy.release()) != 0) ok = false;
  if (!ok) {
    ::unlinkat(out, target.c_str(), 0);
    return CopyResult::kFailed;
  }
  return CopyResult::kCopied;
}

}  // namespace detail

namespace {

using detail::CopyRegularFileAt;
using detail::CopyResult;
using detail::Native;
using detail::OpenFolder;
using detail::OpenFolderAt;
using detail::UniqueFd;

constexpr int kMaxWalkDepth = 64;  // deeper trees are cut, not walked until the stack runs out
constexpr auto kJournalLimit = std::chrono::seconds(60);

enum class EntryType { kOther, kFile, kFolder };

// The type of the entry itself (a link is kOther); d_type when the file system gives it. What is
// found here only chooses how the entry is opened: the open itself refuses a link.
EntryType TypeOf(int dir, const dirent& e) {
  unsigned char t = e.d_type;
  if (t == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kOther;
    t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  return t == DT_DIR ? EntryType::kFolder : t == DT_REG ? EntryType::kFile : EntryType::kOther;
}

// Calls visit(folder descriptor, entry) for each entry of the folder (which it takes over) but
// "." and "..". A folder that cannot be read adds nothing.
template <typename F>
void ForEachEntry(UniqueFd folder, const F& visit) {
  DIR* d = ::fdopendir(folder.get());
  if (!d) return;
  folder.release();  // the stream owns it now
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    visit(::dirfd(d), *e);
  }
  ::closedir(d);
}

// Every regular file below the folder, at any depth, as (its folder's descriptor, its name).
template <typename F>
void WalkFiles(UniqueFd folder, int depth, const F& offer) {
  if (depth > kMaxWalkDepth) return;
  ForEachEntry(std::move(folder), [&](int dir, const dirent& e) {
    switch (TypeOf(dir, e)) {
      case EntryType::kFolder:
        if (UniqueFd sub = OpenFolderAt(dir, e.d_name)) WalkFiles(std::move(sub), depth + 1, offer);
        break;
      case EntryType::kFile:
        offer(dir, e.d_name);
        break;
      case EntryType::kOther:
        break;
    }
  });
}

// Every real folder below the folder, at any depth, as (its descriptor, its name).
template <typename F>
void WalkFolders(UniqueFd folder, int depth, const F& visit) {
  if (depth > kMaxWalkDepth) return;
  ForEachEntry(std::move(folder), [&](int dir, const dirent& e) {
    if (TypeOf(dir, e) != EntryType::kFolder) return;
    UniqueFd sub = OpenFolderAt(dir, e.d_name);
    if (!sub) return;
    visit(sub.get(), e.d_name);
    WalkFolders(std::move(sub), depth + 1, visit);
  });
}

void CopyLogFileAt(std::string_view tag, int out, int dir, const char* name) {
  if (!IsLogFileName(name)) return;
  uint64_t size = 0;
  if (CopyRegularFileAt(dir, name, out, std::string(tag) + name, kMaxLogFileBytes, &size) == CopyResult::kTooLarge) {
    KLOG("diagnosis: {}{} not collected, {} bytes is over the limit of {}", tag, name, size, kMaxLogFileBytes);
  }
}

// The entry `name` of the folder `dir`: a regular file is offered, a folder is walked.
void CollectEntryAt(std::string_view tag, int dir, const char* name, int out) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    CopyLogFileAt(tag, out, dir, name);
  } else if (S_ISDIR(st.st_mode)) {
    if (UniqueFd folder = OpenFolderAt(dir, name)) {
      WalkFiles(std::move(folder), 0, [&](int d, const char* n) { CopyLogFileAt(tag, out, d, n); });
    }
  }
}

std::string Utf8(const std::u16string& s) { return utils::WideToUtf8(s); }

std::string Line(std::string_view text) { return std::string(text) + "\r\n"; }

// Uses the stream's default of six significant digits, so 12.3456789 becomes "12.3457".
std::string DoubleText(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// readlink adds no terminating zero, so the length comes from its result. At most 260 bytes are
// kept, and a process that has ended or may not be inspected gives an empty path.
std::string ImagePath(int pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(std::min<ssize_t>(n, 260)));
}

// Runs argv with its standard output in a new file `name` of the folder dir, at most `limit`. The exit status,
// or the errno of a start that failed (negated), or -1 when it was stopped.
int RunToFile(const std::vector<std::string>& args, int dir, const std::string& name, std::chrono::milliseconds limit) {
  const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return -errno;
  process::ChildOptions options;
  options.out = process::ChildStream::Fd(out);
  process::Child child;
  const int rc = process::StartChild(args, options, &child);
  ::close(out);
  if (rc != 0) return -rc;
  return child.Wait(limit).exit_code();
}

// Both counters start at zero, which makes the first difference equal to the totals since
// start-up. mu guards the pair, which must be replaced together.
struct CpuLoadState {
  std::mutex mu;
  uint64_t idle = 0;
  uint64_t total = 0;
};

CpuLoadState& LoadState() {
  static CpuLoadState* s = new CpuLoadState;
  return *s;
}

}  // namespace

// rfind with position 0 can match only at the start, which makes it a prefix test. "logcatd.0"
// passes, while "app.log.1" does not.
bool IsLogFileName(std::string_view name) {
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends(".log") || ends(".xlog") || name.rfind("logcatd", 0) == 0 || name.rfind("tombstone", 0) == 0;
}

bool IsVersionString(std::string_view text) {
  // Compiled once, on first use. If that fails, the pointer stays null and no text counts as a
  // version.
  static const std::regex* const re = [] () -> const std::regex* {
    try {
      return new std::regex(R"(\d+(\.\d+){3})");
    } catch (const std::regex_error&) {
      return nullptr;
    }
  }();
  if (!re) return false;
  return std::regex_match(text.begin(), text.end(), *re);
}

namespace detail {

void CollectLogsAt(std::string_view tag, const fs::path& source, int out) {
  const UniqueFd parent = OpenFolder(source.parent_path().empty() ? fs::path(".") : source.parent_path());
  if (parent) CollectEntryAt(tag, parent.get(), source.filename().c_str(), out);
}

void CollectEngineLogsAt(const fs::path& root, int out) {
  UniqueFd folder = OpenFolder(root);
  if (!folder) return;
  ForEachEntry(std::move(folder), [&](int dir, const dirent& e) {
    if (!IsVersionString(e.d_name) || TypeOf(dir, e) != EntryType::kFolder) return;
    if (const UniqueFd version = OpenFolderAt(dir, e.d_name)) {
      CollectEntryAt("[kestrio-" + std::string(e.d_name) + "]", version.get(), "logs", out);
    }
  });
}

void CollectSetupLogsAt(int out) {
  const UniqueFd data = OpenFolder(Native(PathsConfig::Instance().DataPath()));
  if (!data) return;
  UniqueFd component = OpenFolderAt(data.get(), "Component");
  if (!component) return;
  WalkFolders(std::move(component), 0, [&](int dir, const char* name) {
    CollectEntryAt("[setup-" + std::string(name) + "]", dir, "logs", out);
  });
}

void CollectTempLogsAt(int out) {
  const UniqueFd temp = OpenFolder(Native(PathsConfig::Instance().TempSubDir(TempDirKind::kRoot)));
  if (!temp) return;
  static const std::pair<const char*, const char*> kFiles[] = {
      {"[temp-uninstall]", "uninstall.log"},
      {"[temp-launcher]", "launcher.log"},
      {"[temp-install]", "kestrio_install.log"},
      {"[temp-dxdiag]", "KestrioStore_dxdiag.log"},
      {"[temp-PC_PDR_SDK]", "PC_PDR_SDK.log"},
      {"[temp-vfs]", "KestrioVfs.exe.log"},
  };
  for (const auto& [tag, name] : kFiles) CollectEntryAt(tag, temp.get(), name, out);
}

}  // namespace detail

void CopyLogFile(std::string_view tag, const fs::path& folder, const fs::path& file) {
  const UniqueFd out = OpenFolder(folder);
  const UniqueFd dir = OpenFolder(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  if (out && dir) CopyLogFileAt(tag, out.get(), dir.get(), file.filename().c_str());
}

void CollectLogs(std::string_view tag, const fs::path& source, const fs::path& folder) {
  if (const UniqueFd out = OpenFolder(folder)) detail::CollectLogsAt(tag, source, out.get());
}

void CollectEngineLogs(const fs::path& root, const fs::path& folder) {
  if (const UniqueFd out = OpenFolder(folder)) detail::CollectEngineLogsAt(root, out.get());
}

void CollectSetupLogs(const fs::path& folder) {
  if (const UniqueFd out = OpenFolder(folder)) detail::CollectSetupLogsAt(out.get());
}

void CollectTempLogs(const fs::path& folder) {
  if (const UniqueFd out = OpenFolder(folder)) detail::CollectTempLogsAt(out.get());
}

int32_t SystemCpuLoad() {
  auto t = process::GetSystemTimes();
  if (!t) return -1;
  CpuLoadState& s = LoadState();
  std::lock_guard<std::mutex> lk(s.mu);
  const uint64_t total = t->kernel + t->user;
  const uint64_t d_idle = t->idle - s.idle;
  const uint64_t d_total = total - s.total;
  // Idle time is treated as part of kernel plus user. With idle up by 750 and the total by 1000,
  // the fraction is 0.75 and the load 25. A total that has not moved gives fraction 0, avoiding a
  // division by zero, and the result is 100.
  const double fraction = d_total == 0 ? 0.0 : static_cast<double>(d_idle) / static_cast<double>(d_total);
  s.idle = t->idle;
  s.total = total;
  return static_cast<int32_t>((1.0 - fraction) * 100.0);
}

namespace detail {

void WriteDiagnosisLogAt(int out) {
  PathsConfig& paths = PathsConfig::Instance();
  std::string text;
  int32_t vendor = 0;
  std::string brand;
  env::GetCpuInfo(vendor, brand);
  text += Line("CPU: " + brand);
  text += Line("windows version: " + env::GetOsVersion());
  text += Line("GPU: ");
  for (const std::string& name : env::DisplayDeviceDescriptions()) text += Line(name);
  text += Line("MainVersion: " + Utf8(paths.Version()));
  text += Line("KestrioVersion: " + Utf8(paths.ComponentVersion(ComponentType::kStore)));
  text += Line("ImageVersion: " + Utf8(paths.ComponentVersion(ComponentType::kImage)));
  text += Line("QuorVersion: " + Utf8(paths.ComponentVersion(ComponentType::kBox)));
  text += Line("GUID: " + VisparClient::VisparDeviceId());
  text += Line("ChannelId: " + std::to_string(static_cast<uint32_t>(paths.ChannelId())));
  text += Line("env detect desc: ");
  GraphicInfoDetector::Instance().WaitFetched();
  for (const auto& [label, value] : env::CollectSystemSummary()) {
    std::string v = utils::WideToAnsi(value);
    std::string crlf;
    for (char c : v) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text += Line(utils::WideToAnsi(label) + ": " + crlf);
  }
  for (const char16_t* name : {u"QuorHeadless.exe", u"Kestrio.exe", u"KestrioStore.exe"}) {
    const uint32_t first = utils::FindProcessId(name);
    const double cpu = first ? env::GetProcessCpuUsage(first) : 0.0;
    uint64_t memory = 0;
    for (const process::ProcessHandle& h : utils::OpenProcessesByName(name)) memory += env::GetProcessPrivateMemory(h);
    text += Line(Utf8(name) + " cpu:" + DoubleText(cpu) + " private memory:" + std::to_string(memory));
  }
  for (const char16_t* name : {u"MurmexAppEx.exe", u"MurmexAppHost.exe"}) {
    for (const process::ProcessHandle& h : utils::OpenProcessesByName(name)) {
      if (ImagePath(h.pid()).find("Kestrio") == std::string::npos) continue;
      text += Line(Utf8(name) + " cpu:" + DoubleText(env::GetProcessCpuUsage(static_cast<uint32_t>(h.pid()))) +
                   " private memory:" + std::to_string(env::GetProcessPrivateMemory(h)));
    }
  }
  text += Line("system cpu usage:" + std::to_string(SystemCpuLoad()));

  const int fd = ::openat(out, "diagnosis.log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

void ExportEventLogsAt(int out) {
  std::string program = sysroot::Setting("journal_program");
  if (program.empty()) program = "journalctl";
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() - 259200;
  static const std::pair<const char*, const char*> kLogs[] = {{"Application", "--user"}, {"System", "--system"}};
  for (const auto& [name, scope] : kLogs) {
    const std::vector<std::string> argv{program, scope, "--no-pager", "--quiet", "--output=export",
                                        "--since=@" + std::to_string(since)};
    const int rc = RunToFile(argv, out, std::string(name) + ".evtx", kJournalLimit);
    if (rc != 0) {
      std::printf("EvtExportLog failed for initial export with %lu.\n",
                  static_cast<unsigned long>(rc < 0 ? -static_cast<long>(rc) : rc));
      std::fflush(stdout);
    }
  }
}

}  // namespace detail

void WriteDiagnosisLog(const fs::path& folder) {
  if (const UniqueFd out = OpenFolder(folder)) detail::WriteDiagnosisLogAt(out.get());
}

void ExportEventLogs(const fs::path& folder) {
  if (const UniqueFd out = OpenFolder(folder)) detail::ExportEventLogsAt(out.get());
}

}  // namespace diagnosis
