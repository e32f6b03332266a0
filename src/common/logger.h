#pragma once
// The installer's single file log: callers format a line and queue it; one writer thread appends
// the queued lines to "<temp>\Zanthem\Kestrio\<name>.log".
//
// Two bounds hold for every line, whoever logs it, because much of what is logged comes from
// outside (servers, peers, files): a line is at most kMaxLineBytes long (a longer one is cut at a
// UTF-8 boundary and marked), and one identical line (same function, same message) is written at
// most kRepeatBurst times per kRepeatWindow; the rest are counted and one line gives their number,
// before the next such line after the window, or at Uninit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

// Arguments are UTF-8 texts, C strings and integers; convert wide texts with utils::WideToUtf8.
struct SourceLocation {
  uint32_t line = 0;
  uint32_t column = 0;
  const char* file = "";
  const char* function = "";  // the bare name of the calling function
};

struct LogSite {
  const char* format;
  SourceLocation location;
};

class Logger {
 public:
  static constexpr size_t kMaxLineBytes = 4096;
  static constexpr int kRepeatBurst = 5;
  static constexpr std::chrono::milliseconds kRepeatWindow{1000};

  static Logger& Instance();

  // Opens the log and starts the writer. A second call while running does nothing.
  void Init(std::string_view name);

  template <typename... Args>
  void Log(fmt::format_string<Args...> format, const SourceLocation& loc, uint64_t thread_id,
           Args&&... args) {
    if (!running_.load(std::memory_order_acquire)) return;
    LogFormatted(fmt::string_view(format), loc, thread_id, fmt::make_format_args(args...));
  }

  // Queues an already formatted text without the line prefix.
  void Write(std::string text);

  // Queues the end banner, writes everything still queued and closes the file.
  void Uninit();

  // Appends bytes to the file at once, bypassing the queue, and only while the log runs. Takes no
  // lock and allocates nothing, so a signal handler may call it (the crash line); true when all
  // bytes were written. Uninit waits for such writes in flight before it closes the file.
  bool WriteSignalSafe(const char* data, size_t size);

  // "[MM-DD hh:mm:ss.mmm] " in local time.
  static std::string TimeStamp();
  static std::string FormatTimeStamp(std::chrono::system_clock::time_point t);

  std::u16string path() const;
  bool running() const { return running_.load(std::memory_order_acquire); }
  // The errno of the first failure to open or write the file, 0 while every line got there.
  int write_error() const { return write_error_.load(); }

  static uint64_t CurrentThreadId();

  // Cuts a finished line to at most max bytes: the cut falls on a UTF-8 character boundary and
  // the line ends with a mark that gives the full size.
  static std::string CutLine(std::string line, size_t max = kMaxLineBytes);

  ~Logger();

 private:
  Logger() = default;
  void LogFormatted(fmt::string_view format, const SourceLocation& loc, uint64_t thread_id,
                    fmt::format_args args);
  void WriterLoop();
  // Both under mu_.
  bool AdmitRepeat(const std::string& key, const char* function, uint64_t thread_id,
                   std::chrono::steady_clock::time_point now);
  void QueueLeftOut(const std::string& key, const char* function, uint64_t thread_id, uint64_t count);
  void FlushLeftOut(uint64_t thread_id);

  struct Repeat {
    std::chrono::steady_clock::time_point window_start;
    int written = 0;          // in the current window
    uint64_t left_out = 0;    // since the last count line
    std::string function;
  };

  std::u16string path_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> running_{false};
  std::atomic<int> signal_writers_{0};  // WriteSignalSafe calls in flight
  std::atomic<int> write_error_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread writer_;
  std::deque<std::string> queue_;
  // Keyed by function name and message; bounded, see AdmitRepeat.
  std::unordered_map<std::string, Repeat> repeats_;
};

#define KLOG(format, ...)                                                                  \
  ::Logger::Instance().Log(format, ::SourceLocation{static_cast<uint32_t>(__LINE__), 0u, __FILE__, __func__}, \
                           ::Logger::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)
