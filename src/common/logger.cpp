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
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

const std::string kRule(65, '=');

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
  writer_ = std::thread([this] { WriterLoop(); });
  lk.unlock();
  Write("\n\n" + kRule + "\n" + fmt::format("{} log start", TimeStamp()));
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
  queue_.push_back(fmt::format("{}[{}.{}][{}]: {}", TimeStamp(), thread_id, ProcessId(),
                               loc.function ? loc.function : "", message));
  cv_.notify_one();
}

void Logger::Write(std::string text) {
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
