/*
 * Queues log records from any thread and has one background thread append them to a file as UTF-8
 * lines. A log statement collects its text in a LogLine, whose destructor passes it to Write; the
 * writer takes the whole queue at once and does its file work outside the lock. The first use of
 * Instance starts the writer and registers Stop for process exit. Stop raises the stopping flags,
 * after which the writer drains the queue, adds an end line and reports that it has finished.
 */
#include "vispar_sdk/src/report/utils/log/log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utils/text.h"
#include "platform/process/thread.h"
#include "vispar_sdk/src/report/vispar_config.h"

namespace fs = std::filesystem;

namespace Vispar {

namespace {

// Bytes kept of a record's file name and of its function name.
constexpr size_t kMaxSourceText = 259;
constexpr long kRotateAbove = 8L * 1024 * 1024;
// Only bounds one sleep; a wake with nothing queued goes back to waiting.
constexpr auto kIdleWake = std::chrono::seconds(1);
// Exit waits this long at most for the writer to finish, so a stuck disk cannot hold it up.
constexpr auto kStopWait = std::chrono::seconds(2);
// In UTF-16 units; longer messages simply grow.
constexpr size_t kMessageReserve = 512;

// Trivially destructible, so it stays readable while statics are destroyed.
std::atomic<bool> g_stopping{false};

// Owns copies of its texts, because the writer uses it after the log statement has ended.
struct Record {
  int level = 0;
  std::string file;
  std::string function;
  int line = 0;
  uint32_t tid = 0;
  std::u16string message;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Uses localtime_r because several threads may stamp records at once.
void StampNow(Record& r) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  const time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tm);
  r.year = tm.tm_year + 1900;
  r.month = tm.tm_mon + 1;
  r.day = tm.tm_mday;
  r.hour = tm.tm_hour;
  r.minute = tm.tm_min;
  r.second = tm.tm_sec;
  r.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
}

std::string TimeStamp(const Record& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d", r.year, r.month, r.day, r.hour,
                r.minute, r.second, r.millisecond);
  return buf;
}

// The part after the last separator; sources are named with '\' on Windows and '/' here.
std::string_view BaseName(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string Cut(std::string_view s) { return std::string(s.substr(0, kMaxSourceText)); }

// The log must be closed first, since an open stream would go on writing into the renamed file.
void Rotate(const fs::path& log) {
  // At most one backup: the old one goes first, then the log takes its name. Failures are ignored.
  fs::path bak = log;
  // Appends to the full name, giving "vispar_report.log.bak".
  bak += ".bak";
  std::error_code ec;
  if (fs::exists(log, ec)) {
    fs::remove(bak, ec);
    fs::rename(log, bak, ec);
  }
}

}  // namespace

// cv wakes the writer and finished_cv wakes Stop. The detached writer may outlast Stop's bounded
// wait, so this must stay allocated.
struct Logger::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Record> queue;  // guarded by mu
  bool stopping = false;     // guarded by mu; mirrors g_stopping for records queued under mu
  bool finished = false;     // guarded by mu: the writer wrote its end line
  std::condition_variable finished_cv;
};

const char* Logger::LevelName(int level) {
  switch (level) {
    case 0:
    case 1:
      return "Info";
    case 2:
      return "Warn";
    case 3:
      return "Error";
    default:
      return "";
  }
}

// Reads plain flags and does not touch Instance, so asking never starts the log.
bool Logger::Enabled() {
  return !State().log_disabled.load(std::memory_order_acquire) &&
         !g_stopping.load(std::memory_order_acquire);
}

uint32_t Logger::CurrentThreadId() {
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

fs::path Logger::DefaultPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Falls back to the working directory when the program's path cannot be read.
  if (ec) return fs::path("vispar_report.log");
  return exe.parent_path() / "vispar_report.log";
}

Logger& Logger::Instance() {
  // The static's initializer runs once even when several threads arrive together. Start must not
  // call Instance directly, as that would re-enter this initialization.
  static Logger* instance = [] {
    auto* l = new Logger();
    l->Start();
    return l;
  }();
  return *instance;
}

namespace {

void WriteLine(std::FILE* f, const Record& r) {
  if (!f) return;
  std::string line = TimeStamp(r);
  char head[512];
  const std::string file(BaseName(r.file));
  // Long names can fill head, and snprintf then cuts it at 511 characters. The message is appended
  // separately and is not cut.
  std::snprintf(head, sizeof head, " [tid=%d][%s][%s:%s@:%d] ", static_cast<int>(r.tid),
                Logger::LevelName(r.level), file.c_str(), r.function.c_str(), r.line);
  line += head;
  line += utils::WideToUtf8(r.message);
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), f);
  // Hands each line to the system at once, so a killed process does not lose it.
  std::fflush(f);
}

}  // namespace

void Logger::WriterLoop(Impl* impl, fs::path path) {
  // Appends, so earlier runs stay in the log. If this fails, the loop still runs and empties the
  // queue.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  std::vector<Record> batch;
  for (;;) {
    {
      std::unique_lock lock(impl->mu);
      while (!impl->stopping && impl->queue.empty()) impl->cv.wait_for(lock, kIdleWake);
      batch.assign(std::make_move_iterator(impl->queue.begin()), std::make_move_iterator(impl->queue.end()));
      // Moving the records out leaves empty shells in the queue, which must go before the lock is
      // released.
      impl->queue.clear();
    }
    for (const Record& r : batch) WriteLine(f, r);
    batch.clear();
    bool stopping;
    {
      std::lock_guard lock(impl->mu);
      // Read again, because Stop may have come while the batch was being written.
      stopping = impl->stopping;
    }
    if (stopping) break;
    if (f) {
      std::fflush(f);
      // After an append the position is the end of the file, so text from earlier runs counts. The
      // test follows a whole batch, so the file can pass the limit by that much.
      if (std::ftell(f) > kRotateAbove) {
        std::fclose(f);
        Rotate(path);
        // "wb" starts empty even if the rename failed, so the log cannot keep growing.
        f = std::fopen(path.c_str(), "wb");
      }
    }
  }
  // Records queued after the last batch was taken but before the stop are still written.
  {
    std::lock_guard lock(impl->mu);
    // One drain is enough: Write checks stopping under this mutex, so nothing is queued after the
    // flag is set.
    batch.assign(std::make_move_iterator(impl->queue.begin()), std::make_move_iterator(impl->queue.end()));
    impl->queue.clear();
  }
  for (const Record& r : batch) WriteLine(f, r);
  if (f) {
    Record end;
    StampNow(end);
    const std::string line = TimeStamp(end) + " End...\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRotateAbove) Rotate(path);
  std::lock_guard lock(impl->mu);
  // Set even when the file could not be opened, so that Stop need not wait out its limit.
  impl->finished = true;
  impl->finished_cv.notify_all();
}

void Logger::Start() {
  path_ = DefaultPath();
  impl_ = new Impl();
  // Detached because a join has no time limit; Stop waits on finished instead.
  process::StartThread(WriterLoop, impl_, path_).detach();
  std::atexit([] { Logger::Instance().Stop(); });
  Write(0, __FILE__, "Vispar::Logger::Start", __LINE__, CurrentThreadId(), u"Start...");
}

void Logger::Write(int level, std::string_view file, std::string_view function, int line, uint32_t tid,
                   std::u16string message) {
  Record r;
  r.level = level;
  r.file = Cut(file);
  r.function = Cut(function);
  r.line = line;
  r.tid = tid;
  r.message = std::move(message);
  // Stamped before the lock, so the time does not include waiting for it. Records from different
  // threads may therefore be queued slightly out of time order.
  StampNow(r);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->queue.push_back(std::move(r));
  }
  // Notified after unlocking, so the woken writer does not run straight into a held mutex.
  impl_->cv.notify_one();
}

void Logger::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // A second call returns at once, without waiting for the writer.
    if (impl_->stopping) return;
    impl_->stopping = true;
    g_stopping.store(true, std::memory_order_release);
  }
  impl_->cv.notify_all();
  std::unique_lock lock(impl_->mu);
  // The predicate covers a writer that finished before this wait began.
  impl_->finished_cv.wait_for(lock, kStopWait, [&] { return impl_->finished; });
}

// Keeps the two name pointers without copying, so they must outlive the statement, as __FILE__ and
// __func__ do.
LogLine::LogLine(int level, const char* file, const char* function, int line)
    : active_(Logger::Enabled()),
      level_(level),
      file_(file),
      function_(function),
      line_(line),
      tid_(Logger::CurrentThreadId()) {
  if (active_) message_.reserve(kMessageReserve);
}

LogLine::~LogLine() {
  // Checked again because Stop may have run while the message was being built.
  if (!active_ || !Logger::Enabled()) return;
  Logger::Instance().Write(level_, file_, function_, line_, tid_, std::move(message_));
}

LogLine& LogLine::operator<<(std::string_view utf8) {
  // Each piece is converted on its own, so it should hold whole UTF-8 characters.
  if (active_ && Logger::Enabled()) message_ += utils::Utf8ToWide(utf8);
  return *this;
}

LogLine& LogLine::operator<<(std::u16string_view text) {
  if (active_ && Logger::Enabled()) message_ += text;
  return *this;
}

LogLine& LogLine::AppendSigned(long long v) { return *this << std::to_string(v); }
LogLine& LogLine::AppendUnsigned(unsigned long long v) { return *this << std::to_string(v); }

}  // namespace Vispar
