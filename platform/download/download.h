#pragma once
// The segmented download kit: one object downloads one URL at a time into one target file, over
// several HTTP range connections (libcurl multi, one worker thread of the kit's own).
//
// Threading: every member may be called from any thread. Callbacks run on the kit's own thread:
// the progress callback every ~150 ms while a download is running or paused, never after the
// result callback; the result callback exactly once per start(), before the returned future is
// ready. The target path never holds a partial file: the bytes go to "<target>.part" (with the
// resume index "<target>.part.idx") and are renamed into place after fsync.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace download {

// Stable result numbers (they leave the program in detail codes and reports).
enum Result : int {
  kSuccessed = 0,
  kUnknown = 1,
  kInvalidUrl = 2,
  kInvalidTargetPath = 3,
  kInvalidThreadNum = 4,
  kAlreadyDownloading = 11,
  kCanceled = 12,
  kRenameTmpFileFailed = 13,
  kOpenIndexFileFailed = 14,
  kCreateTargetFileFailed = 20,
  kCreateTmpFileFailed = 21,
  kUrlDifferent = 23,
  kSliceDownloadFailed = 28,
  kFetchFileInfoFailed = 31,
  kNotClearlyResult = 33,
};

// 0 idle or stopped, 1 downloading, 2 paused.
enum class State : int { kStopped = 0, kDownloading = 1, kPaused = 2 };

using ResultCallback = std::function<void(Result)>;
using ProgressCallback = std::function<void(int64_t total, int64_t downloaded)>;
using SpeedCallback = std::function<void(int64_t bytes_per_second)>;

class SegmentedDownloader {
 public:
  SegmentedDownloader();
  ~SegmentedDownloader();  // stops a running download and waits for the kit's thread
  SegmentedDownloader(const SegmentedDownloader&) = delete;
  SegmentedDownloader& operator=(const SegmentedDownloader&) = delete;

  // Connections per download, 1..100 (default 1); anything else is refused and the old value kept.
  bool setThreadNum(int n);
  int threadNum() const;

  // Starts downloading url into target (a host path in UTF-8). Empty callbacks are accepted.
  // While a download runs, returns a ready future with kAlreadyDownloading (no callback).
  std::shared_future<Result> start(const std::string& url, const std::string& target_utf8,
                                   ResultCallback on_result, ProgressCallback on_progress,
                                   SpeedCallback on_speed);

  void pause();
  void resume();
  void stop();  // result kCanceled well under a second, even against a stalled server
  State state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A short English text for a result number, for log lines.
const char* ResultName(int result);

}  // namespace download
