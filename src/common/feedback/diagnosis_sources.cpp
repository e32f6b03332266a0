/*
 * Gathers log files, journal exports and a machine description into one flat folder. The Collect
 * functions walk their sources and end in CopyLogFile, which filters by file name and puts a tag
 * in front, so the tag alone keeps equal names from different sources apart. Output files are
 * created with O_EXCL: the first writer of a name wins and a later one is dropped without an
 * error. SystemCpuLoad carries counters from one call to the next, and WriteDiagnosisLog advances
 * them too. The steps neither create the folder nor lock CollectionMutex themselves.
 */
#include "common/feedback/diagnosis.h"
#include "common/feedback/diagnosis_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

std::mutex& CollectionMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: a run may end while the program exits
  return *mu;
}

fs::path Native(const std::u16string& win) { return sysroot::ToNative(win); }

// symlink_status looks at the entry itself, so a link to a folder is not a directory here. A
// missing or unreadable path gives another type and therefore false.
bool IsRealDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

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

// Copies a regular file (not through a link) to a new file at target (never over one). A partial
// copy is removed again.
bool CopyRegularFile(const fs::path& source, const fs::path& target) {
  // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps it
  // from hanging on a FIFO without a writer. The type is then checked on the open descriptor, so
  // the object checked is the object read.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // O_EXCL also guarantees that the unlink at the end can only hit a file this call created, never
  // one that was there before.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may take less than it was given. If 40000 of 65536 bytes go out, the next round
    // continues at offset 40000 with the other 25536.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Some file systems report a delayed write error only at close, so a failing close counts as a
  // failed copy.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace detail

namespace {

using detail::CopyRegularFile;
using detail::IsRealDirectory;
using detail::Native;

constexpr int kMaxWalkDepth = 64;  // deeper trees are cut, not walked until the stack runs out
constexpr auto kJournalLimit = std::chrono::seconds(60);

// Every regular file below dir, without following links; a folder that cannot be read is left
// out and the walk goes on with the next entry.
template <typename F>
void WalkFiles(const fs::path& dir, int depth, const F& offer) {
  // The start folder has depth 0, so folders down to depth 64 are still listed and one at depth 65
  // returns at once.
  if (depth > kMaxWalkDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    const fs::path p = it->path();
    // A separate error code per entry: a failing status skips that entry only, while an error in
    // ec ends the listing of this folder.
    std::error_code sec;
    const auto type = fs::symlink_status(p, sec).type();
    if (!sec) {
      if (type == fs::file_type::directory) WalkFiles(p, depth + 1, offer);
      else if (type == fs::file_type::regular) offer(p);
    }
    it.increment(ec);
  }
}

// Every real folder below dir, at any depth, without following links.
template <typename F>
void WalkFolders(const fs::path& dir, int depth, const F& visit) {
  if (depth > kMaxWalkDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    const fs::path p = it->path();
    if (IsRealDirectory(p)) {
      // The parent is visited before its sub-folders. With first-copy-wins targets, this order
      // decides which of two equally named files is kept.
      visit(p);
      WalkFolders(p, depth + 1, visit);
    }
    it.increment(ec);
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

// Runs argv with its standard output in a new file at out_path, at most `limit`. The exit status,
// or the errno of a start that failed (negated), or -1 when it was stopped.
int RunToFile(const std::vector<std::string>& args, const fs::path& out_path, std::chrono::milliseconds limit) {
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // An output file that already exists fails here with EEXIST, before the program is started.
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

void CopyLogFile(std::string_view tag, const fs::path& folder, const fs::path& file) {
  const std::string name = file.filename().string();
  if (!IsLogFileName(name)) return;
  // Sub-folders are flattened: a/run.log and b/run.log under one tag share a target, and only the
  // first one offered is copied.
  CopyRegularFile(file, folder / (std::string(tag) + name));
}

void CollectLogs(std::string_view tag, const fs::path& source, const fs::path& folder) {
  std::error_code ec;
  // A link has its own type here and matches neither branch, so it adds nothing. A missing source
  // does the same.
  const auto type = fs::symlink_status(source, ec).type();
  if (ec) return;
  if (type == fs::file_type::regular) {
    CopyLogFile(tag, folder, source);
  } else if (type == fs::file_type::directory) {
    WalkFiles(source, 0, [&](const fs::path& p) { CopyLogFile(tag, folder, p); });
  }
}

void CollectEngineLogs(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  while (!ec && it != end) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (IsRealDirectory(p) && IsVersionString(name)) {
      const fs::path logs = p / "logs";
      std::error_code lec;
      if (fs::exists(fs::symlink_status(logs, lec))) CollectLogs("[kestrio-" + name + "]", logs, folder);
    }
    it.increment(ec);
  }
}

void CollectSetupLogs(const fs::path& folder) {
  const fs::path component = Native(PathsConfig::Instance().DataPath()) / "Component";
  if (!IsRealDirectory(component)) return;
  // The tag takes only the last folder name: Component/A/x/logs and Component/B/x/logs both use
  // "[setup-x]". Folders without "logs" add nothing, so no check is needed first.
  WalkFolders(component, 0, [&](const fs::path& dir) {
    CollectLogs("[setup-" + dir.filename().string() + "]", dir / "logs", folder);
  });
}

void CollectTempLogs(const fs::path& folder) {
  const fs::path temp = Native(PathsConfig::Instance().TempSubDir(TempDirKind::kRoot));
  static const std::pair<const char*, const char*> kFiles[] = {
      {"[temp-uninstall]", "uninstall.log"},
      {"[temp-launcher]", "launcher.log"},
      {"[temp-install]", "kestrio_install.log"},
      {"[temp-dxdiag]", "KestrioStore_dxdiag.log"},
      {"[temp-PC_PDR_SDK]", "PC_PDR_SDK.log"},
      {"[temp-vfs]", "KestrioVfs.exe.log"},
  };
  // Each name passes the ".log" filter of CopyLogFile, and files that do not exist are skipped
  // there.
  for (const auto& [tag, name] : kFiles) CollectLogs(tag, temp / name, folder);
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

void WriteDiagnosisLog(const fs::path& folder) {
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
    // Turns line feeds inside a value into CR LF, so "a\nb" becomes "a\r\nb" like the line ends
    // that Line adds.
    for (char c : v) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text += Line(utils::WideToAnsi(label) + ": " + crlf);
  }
  // The CPU figure belongs to the first process found, but the memory is summed over all processes
  // of that name. A program that is not running still gets a line, with zeros.
  for (const char16_t* name : {u"QuorHeadless.exe", u"Kestrio.exe", u"KestrioStore.exe"}) {
    const uint32_t first = utils::FindProcessId(name);
    const double cpu = first ? env::GetProcessCpuUsage(first) : 0.0;
    uint64_t memory = 0;
    for (const process::ProcessHandle& h : utils::OpenProcessesByName(name)) memory += env::GetProcessPrivateMemory(h);
    text += Line(Utf8(name) + " cpu:" + DoubleText(cpu) + " private memory:" + std::to_string(memory));
  }
  // These get one line per process, and only when the image path contains "Kestrio". A path that
  // cannot be read is empty and drops the process.
  for (const char16_t* name : {u"MurmexAppEx.exe", u"MurmexAppHost.exe"}) {
    for (const process::ProcessHandle& h : utils::OpenProcessesByName(name)) {
      if (ImagePath(h.pid()).find("Kestrio") == std::string::npos) continue;
      text += Line(Utf8(name) + " cpu:" + DoubleText(env::GetProcessCpuUsage(static_cast<uint32_t>(h.pid()))) +
                   " private memory:" + std::to_string(env::GetProcessPrivateMemory(h)));
    }
  }
  // This call moves the shared baseline, so the next SystemCpuLoad in the process measures from
  // here.
  text += Line("system cpu usage:" + std::to_string(SystemCpuLoad()));

  const fs::path path = folder / "diagnosis.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t off = 0;
  // An interrupted write is repeated. Any other error ends the loop and leaves the part already
  // written in place.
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

void ExportEventLogs(const fs::path& folder) {
  std::string program = sysroot::Setting("journal_program");
  if (program.empty()) program = "journalctl";
  // 72 hours are 72 * 3600 = 259200 seconds. The journal program takes "@" plus seconds since the
  // epoch as an absolute time.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() - 259200;
  static const std::pair<const char*, const char*> kLogs[] = {{"Application", "--user"}, {"System", "--system"}};
  for (const auto& [name, scope] : kLogs) {
    const std::vector<std::string> argv{program, scope, "--no-pager", "--quiet", "--output=export",
                                        "--since=@" + std::to_string(since)};
    // Each export has its own 60-second limit, so both together can take about two minutes. One
    // failing does not stop the other, and its partial file stays in the folder.
    const int rc = RunToFile(argv, folder / (std::string(name) + ".evtx"), kJournalLimit);
    if (rc != 0) {
      // Negative codes are printed without their sign: a program that is not found (-ENOENT) shows
      // as 2, one stopped at the limit (-1) as 1.
      std::printf("EvtExportLog failed for initial export with %lu.\n",
                  static_cast<unsigned long>(rc < 0 ? -static_cast<long>(rc) : rc));
      std::fflush(stdout);
    }
  }
}

}  // namespace diagnosis
