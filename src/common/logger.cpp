#include "common/logger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/utils/folders.h"
#include "common/utils/text.h"
#include "platform/process/thread.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

const std::string kRule(65, '=');

// Distinct lines watched for repeats at once; past this, only lines whose window has ended are
// forgotten, and a new line that finds no room is written without being watched.
constexpr size_t kMaxWatched = 512;

uint32_t ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
}

}  // namespace

Logger& Logger::Instance() {
  // Never destroyed: detached threads may log while the process exits. The end banner is still
  // written at a normal exit that skipped Uninit.
  static Logger* instance = [] {
    auto* l = new Logger();
    std::atexit([] { Logger::Instance().Uninit(); });
    return l;
  }();
  return *instance;
}

Logger::~Logger() { Uninit(); }

uint64_t Logger::CurrentThreadId() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

std::string Logger::FormatTimeStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  auto since = t.time_since_epoch();
  // Leaves the part below one second: 1500 ms minus 1 s gives 500, and a remainder of 7 prints as
  // 007.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since -
                                                                   std::chrono::duration_cast<std::chrono::seconds>(since));
  long long m = ms.count();
  if (m < 0) m += 1000;  // times before 1970
  return fmt::format("[{}.{:03}] ", buf, m);
}

std::string Logger::TimeStamp() { return FormatTimeStamp(std::chrono::system_clock::now()); }

std::u16string Logger::path() const {
  std::lock_guard<std::mutex> lk(mu_);
  return path_;
}

void Logger::Init(std::string_view name) {
  std::unique_lock<std::mutex> lk(mu_);
  if (running_.load() || writer_.joinable()) return;  // already started

  const std::u16string folder = sysroot::Join(sysroot::Join(utils::GetTempFolder(), u"Zanthem"), u"Kestrio");
  const fs::path native = sysroot::ToNative(folder);
  std::error_code ec;
  auto st = fs::symlink_status(native, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove_all(native, ec);
  if (!fs::is_directory(fs::symlink_status(native, ec))) fs::create_directories(native, ec);

  path_ = sysroot::Join(folder, utils::Utf8ToWide(name) + u".log");
  // One write() per batch on an O_APPEND descriptor, so that two installers sharing the file never
  // interleave inside a line.
  fd_.store(::open(sysroot::ToNative(path_).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd_.load() < 0) write_error_.store(errno);
  running_.store(true, std::memory_order_release);
  writer_ = process::StartThread([this] { WriterLoop(); });
  lk.unlock();
  Write("\n\n" + kRule + "\n" + fmt::format("{} log start", TimeStamp()));
}

std::string Logger::CutLine(std::string line, size_t max) {
  if (line.size() <= max) return line;
  const std::string mark = fmt::format(" [... cut, {} bytes in all]", line.size());
  size_t keep = max > mark.size() ? max - mark.size() : 0;
  // Back to the first byte of a character, so that a valid UTF-8 line stays valid.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  line.resize(keep);
  line += mark;
  return line;
}

void Logger::QueueLeftOut(const std::string& key, const char* function, uint64_t thread_id, uint64_t count) {
  const std::string message = key.substr(key.find('\0') + 1);
  queue_.push_back(CutLine(fmt::format("{}[{}.{}][{}]: {} more of this line left out: {}", TimeStamp(), thread_id,
                                       ProcessId(), function, count, message)));
}

bool Logger::AdmitRepeat(const std::string& key, const char* function, uint64_t thread_id,
                         std::chrono::steady_clock::time_point now) {
  auto it = repeats_.find(key);
  if (it == repeats_.end()) {
    if (repeats_.size() >= kMaxWatched) {
      for (auto e = repeats_.begin(); e != repeats_.end();) {
        if (now - e->second.window_start < kRepeatWindow) {
          ++e;
          continue;
        }
        if (e->second.left_out != 0) QueueLeftOut(e->first, e->second.function.c_str(), thread_id, e->second.left_out);
        e = repeats_.erase(e);
      }
      if (repeats_.size() >= kMaxWatched) return true;
    }
    repeats_.emplace(key, Repeat{now, 1, 0, function});
    return true;
  }
  Repeat& r = it->second;
  if (now - r.window_start >= kRepeatWindow) {
    if (r.left_out != 0) QueueLeftOut(key, r.function.c_str(), thread_id, r.left_out);
    r.left_out = 0;
    r.written = 0;
    r.window_start = now;
  }
  if (r.written < kRepeatBurst) {
    ++r.written;
    return true;
  }
  ++r.left_out;
  return false;
}

void Logger::FlushLeftOut(uint64_t thread_id) {
  for (const auto& [key, r] : repeats_) {
    if (r.left_out != 0) QueueLeftOut(key, r.function.c_str(), thread_id, r.left_out);
  }
  repeats_.clear();
}

void Logger::LogFormatted(fmt::string_view format, const SourceLocation& loc, uint64_t thread_id,
                          fmt::format_args args) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!running_.load(std::memory_order_relaxed)) return;
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (const std::exception&) {
    // A bad format never reaches the caller: the raw format text is logged instead.
    message = std::string(format.data(), format.size());
  }
  const char* function = loc.function ? loc.function : "";
  // A flood of one failure (a peer sending bad packets) must not fill the disk. Lines that agree
  // in their first kMaxLineBytes bytes count as the same line.
  std::string key = function;
  key += '\0';
  key.append(message, 0, kMaxLineBytes);
  if (!AdmitRepeat(key, function, thread_id, std::chrono::steady_clock::now())) return;
  queue_.push_back(CutLine(fmt::format("{}[{}.{}][{}]: {}", TimeStamp(), thread_id, ProcessId(), function, message)));
  cv_.notify_one();
}

void Logger::Write(std::string text) {
  // A cheap exit without the lock; the check repeated under mu_ decides, because Uninit clears
  // running_ under the same lock.
  if (!running_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (!running_.load(std::memory_order_relaxed)) return;
  queue_.push_back(std::move(text));
  cv_.notify_one();
}

void Logger::WriterLoop() {
  std::deque<std::string> batch;
  std::string buf;
  for (;;) {
    bool stop;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return !queue_.empty() || !running_.load(std::memory_order_relaxed); });
      batch.swap(queue_);
      stop = !running_.load(std::memory_order_relaxed);
    }
    // Lines are written outside the lock so that callers never wait for the disk; the single
    // writer keeps their order.
    buf.clear();
    for (auto& line : batch) {
      buf += line;
      buf += '\n';
    }
    batch.clear();
    size_t off = 0;
    const int fd = fd_.load();
    while (fd >= 0 && off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int none = 0;
        write_error_.compare_exchange_strong(none, errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (stop) {
      std::lock_guard<std::mutex> lk(mu_);
      if (queue_.empty()) return;
    }
  }
}

void Logger::Uninit() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (!running_.load()) {
      lk.unlock();
      if (writer_.joinable()) writer_.join();
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    FlushLeftOut(CurrentThreadId());
  }
  if (fd_.load() >= 0) Write(fmt::format("{} log end", TimeStamp()) + "\n" + kRule);
  {
    std::lock_guard<std::mutex> lk(mu_);
    running_.store(false, std::memory_order_release);
    cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lk(mu_);
  // A crash line being written right now must not land in a descriptor that was reused.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (signal_writers_.load() != 0) std::this_thread::yield();
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Takes no mutex and allocates nothing. The count is raised before fd_ is read, so Uninit waits
// for this write before closing. True only when all bytes were written.
bool Logger::WriteSignalSafe(const char* data, size_t size) {
  signal_writers_.fetch_add(1);
  bool ok = false;
  const int fd = fd_.load();
  if (running_.load(std::memory_order_seq_cst) && fd >= 0) {
    size_t off = 0;
    ok = true;
    while (off < size) {
      ssize_t n = ::write(fd, data + off, size - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  signal_writers_.fetch_sub(1);
  return ok;
}
