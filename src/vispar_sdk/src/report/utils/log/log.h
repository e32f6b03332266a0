#pragma once
// The reporting SDK's own debug log, "vispar_report.log" in the program's folder. Written only in
// debug mode: while the SDK's log-disabled flag is set no line is built, no file is created and
// no writer thread runs. Records are queued by any thread and appended in batches by one writer.
//
//   VISPAR_LOG(1) << "sdk init debug:" << "true" << ", db path:" << dir;

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace Vispar {

class Logger {
 public:
  // Level names: 0 and 1 "Info", 2 "Warn", 3 "Error".
  static const char* LevelName(int level);

  // The process-wide log; the first call starts it (only a log statement makes that call, and
  // only while logging is enabled).
  static Logger& Instance();

  // Queues one record stamped with the current local time and wakes the writer. Does nothing
  // once the log is stopping.
  void Write(int level, std::string_view file, std::string_view function, int line, uint32_t tid,
             std::u16string message);

  // Stops the writer: everything queued so far is written, then the end line; waits for that
  // at most a bounded time. Runs at process exit; later log statements do nothing.
  void Stop();

  // True while neither the SDK's log-disabled flag nor the stopping flag is set.
  static bool Enabled();

  static uint32_t CurrentThreadId();

  const std::filesystem::path& path() const { return path_; }

  // "vispar_report.log" in the folder of the program file.
  static std::filesystem::path DefaultPath();

 private:
  Logger() = default;
  struct Impl;
  void Start();
  static void WriterLoop(Impl* impl, std::filesystem::path path);
  std::filesystem::path path_;
  Impl* impl_ = nullptr;  // never freed: the log outlives static destruction
};

// One log statement: collects the message and hands the record to the log when it ends.
class LogLine {
 public:
  LogLine(int level, const char* file, const char* function, int line);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& operator<<(std::string_view utf8);
  LogLine& operator<<(const char* utf8) { return *this << std::string_view(utf8 ? utf8 : ""); }
  LogLine& operator<<(const std::string& utf8) { return *this << std::string_view(utf8); }
  LogLine& operator<<(std::u16string_view text);
  LogLine& operator<<(const std::u16string& text) { return *this << std::u16string_view(text); }
  LogLine& operator<<(const char16_t* text) { return *this << std::u16string_view(text ? text : u""); }
  LogLine& operator<<(bool v) { return *this << (v ? "true" : "false"); }
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                                    !std::is_same_v<T, char>>>
  LogLine& operator<<(T v) {
    if constexpr (std::is_signed_v<T>) return AppendSigned(static_cast<long long>(v));
    else return AppendUnsigned(static_cast<unsigned long long>(v));
  }

 private:
  LogLine& AppendSigned(long long v);
  LogLine& AppendUnsigned(unsigned long long v);
  bool active_;
  int level_;
  const char* file_;
  const char* function_;
  int line_;
  uint32_t tid_;
  std::u16string message_;
};

// Makes a whole `VISPAR_LOG(x) << ...` statement a void expression.
struct LogVoidify {
  void operator&(const LogLine&) {}
};

}  // namespace Vispar

// Evaluates nothing (not even the pieces) while logging is disabled or stopping.
#define VISPAR_LOG(level)                    \
  !::Vispar::Logger::Enabled() ? (void)0     \
                               : ::Vispar::LogVoidify() & ::Vispar::LogLine((level), __FILE__, __func__, __LINE__)
