#pragma once
// The segmented download kit: one object downloads one URL at a time into one target file, over
// several HTTP range connections (libcurl multi, one worker thread of the kit's own).
//
// Threading: every member may be called from any thread. Callbacks run on the kit's own threads:
// the progress (and speed) callback on its progress thread every ~150 ms while a download is
// running or paused, never after the result callback; the result callback on its worker thread
// exactly once per start(), before the returned future is ready, and after the state has gone
// back to kStopped (so the next start() from the result callback or the waiting thread is taken).
// The target path never holds a partial file: the bytes go to "<target>.part" (with the resume
// index "<target>.part.idx") and are renamed into place after fsync.
//
// Processes: the "<target>.part" file is locked (flock, exclusive) for the whole download, so only
// one download of a target runs at a time across processes (LockPartFile). A start() that finds
// it locked waits (Tuning::lock_wait_seconds, with a log line; stop() ends the wait); when the
// other download put the target in place meanwhile, that file is the result (success without a
// transfer); after the wait, kAlreadyDownloading, with nothing of the other download touched.
// Resume files are only read while the lock is held, so a live download's index is never adopted.
//
// Network: http and https URLs; TLS is verified against the "ca_bundle" setting (the system's
// trust store when empty); redirects are followed to https only; no Accept-Encoding is sent.
// The size, range support and validator (ETag, Last-Modified) come from a ranged GET. A server
// without ranges, or one that answers a ranged request with 200, gets one connection from byte 0.
// A stop keeps the resume files; the next start() of the same URL into the same target reuses
// them when the size and the validator still match. Any other failure removes them.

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
  kAlreadyDownloading = 11,  // this kit, or another process for the same target, is downloading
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

// Where the kit's log lines go (one line per failure and per retry, saying what failed and with
// which value). Process-wide; the program points it at its logger. Unset: standard error.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

// Time-outs and retries. The defaults suit real networks; tests shorten them.
struct Tuning {
  int connect_timeout_ms = 30000;
  int stall_seconds = 60;       // a transfer that receives nothing for this long is dropped and retried
  // A transfer that receives fewer than low_speed_bytes per second over low_speed_seconds is
  // dropped and retried the same way (a server that trickles never ends otherwise). 0: no limit.
  int low_speed_bytes = 1024;
  int low_speed_seconds = 60;
  int slice_retries = 5;        // retries per slice (and for the size probe) before the download fails
  int retry_backoff_ms = 500;   // first wait before a retry; doubled each time, at most 8 s
  int lock_wait_seconds = 600;  // the longest wait for another process's download of the same target
};

class SegmentedDownloader {
 public:
  SegmentedDownloader();
  ~SegmentedDownloader();  // stops a running download and waits for the kit's thread
  SegmentedDownloader(const SegmentedDownloader&) = delete;
  SegmentedDownloader& operator=(const SegmentedDownloader&) = delete;

  // Connections per download, 1..100 (default 1); anything else is refused and the old value kept.
  bool setThreadNum(int n);
  int threadNum() const;

  // Replaces the time-outs and retries for the next start() (a running download keeps its own).
  void setTuning(const Tuning& tuning);

  // The size in bytes that the next start()s must find on the server (from the caller's list);
  // a server that gives another size is refused before anything is reserved, and a stream of
  // unknown length ends at it. 0 or less: no expectation (the default).
  void setExpectedSize(int64_t bytes);

  // The errno of the file operation that ended the last download (ENOSPC, EDQUOT or EFBIG when
  // the target's disk had no room), 0 when the last download did not end on a file operation.
  int lastFileErrno() const;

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

// Opens "<target>.part" for reading and writing (made 0644 when absent; never through a symbolic
// link; only a regular file) and locks it (flock, exclusive), for one writer among all processes.
// Returns the descriptor (the caller closes it, which releases the lock), or -1 with errno:
// EWOULDBLOCK while another open file holds the lock, anything else when it cannot be opened.
// A lock taken on a file that its holder renamed or removed meanwhile is not returned: the path's
// current file is locked instead.
int LockPartFile(const std::string& target);

// A short English text for a result number, for log lines.
const char* ResultName(int result);

}  // namespace download
