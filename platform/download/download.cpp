/*
 * Downloads one http or https file at a time over several ranged connections into target + ".part"
 * and renames it onto the target once every byte is there. start() leaves a Job in Core under its
 * mutex; one worker thread takes it, checks it and gives it to a Run. Go() then locks the part
 * file, probes the size, plans slices, runs transfers and finishes, while an index file beside the
 * part file lets a later run resume. Slices, transfers and the descriptor are touched by the
 * worker alone. Callers reach it through flags under Core::mu plus Wake(), and a ticker thread
 * reads progress from atomics.
 */
#include "platform/download/download.h"
#include "platform/process/thread.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sysroot/sysroot.h"

namespace download {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMinSlice = 1 << 20;         // no slice starts out smaller than this
constexpr int64_t kMinSplit = 4 << 20;         // a running slice is shared only when this much is left
constexpr long kBufferSize = 16 * 1024;        // libcurl's receive buffer per transfer (its default)
constexpr size_t kWriteChunk = 32 * 1024;      // bytes gathered per transfer before one pwrite
constexpr auto kTickInterval = std::chrono::milliseconds(150);
// Shortest time between two index writes while data flow. Bytes written after the last index are
// fetched again if the process is killed.
constexpr auto kIndexInterval = std::chrono::seconds(1);
// A slice whose data reach this far past the furthest point it had reached before starts its
// retry count again (a server that restarts every answer at byte 0 never does).
constexpr int64_t kProgressResetsRetries = 1 << 20;
// The part file's lock is tried without blocking, so waiting for another process means trying
// again at this interval.
constexpr auto kLockPoll = std::chrono::milliseconds(100);
constexpr int kMaxBackoffMs = 8000;
constexpr int64_t kWritebackEvery = 16 << 20;  // bytes between two pushes of the file to the disk

// ---- Log lines ---------------------------------------------------------------------------------

// Leaked on purpose: the worker thread of a kit that outlives static destruction may still log.
std::mutex& LogMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Call with LogMutex() held: the reference is to the shared sink itself.
LogSink& LogTarget() {
  static auto* s = new LogSink;
  return *s;
}

void Log(const std::string& line) {
  LogSink sink;
  {
    // The sink is copied out and called after the mutex is released, so a sink that logs or calls
    // SetLogSink() itself does not deadlock.
    std::lock_guard<std::mutex> lk(LogMutex());
    sink = LogTarget();
  }
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "download: %s\n", line.c_str());
  }
}

// Takes the code as an argument because errno may have changed by the time the message is built.
std::string Errno(int e) { return std::string(std::strerror(e)) + " (errno " + std::to_string(e) + ")"; }

// libcurl's global set-up has to come before any handle is made; call_once keeps it to one run
// when several downloader objects start together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII comparison for header names, whose case servers choose freely. The casts matter:
// std::tolower is undefined for negative char values.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Strips line ends at the back only, since libcurl hands over a header line with its CR LF still
// attached.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Digits only: a sign, a space or an empty text fails and leaves *out alone. The limit of 18
// digits keeps the value below 10^18, so the multiplication cannot overflow int64_t.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// "bytes first-last/total" (total may be "*", given as -1) or "bytes */total" (first = last = -1).
struct ContentRange {
  int64_t first = -1, last = -1, total = -1;
};
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  v = Trim(v);
  if (v.size() < 6 || !IEquals(v.substr(0, 6), "bytes ")) return std::nullopt;
  v = Trim(v.substr(6));
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange cr;
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  if (total != "*" && !ParseInt(total, &cr.total)) return std::nullopt;
  if (range == "*") return cr;
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || !ParseInt(range.substr(0, dash), &cr.first) ||
      !ParseInt(range.substr(dash + 1), &cr.last) || cr.last < cr.first)
    return std::nullopt;
  return cr;
}

// ---- One download -----------------------------------------------------------------------------

struct Job {
  std::string url;
  std::string target;
  ResultCallback on_result;
  ProgressCallback on_progress;
  SpeedCallback on_speed;
  // Shared because start() keeps a reference of its own to refuse or return with, while the Job
  // moves to the worker.
  std::shared_ptr<std::promise<Result>> promise;
  // These last settings are copies taken in start(); a setter called during a download affects the
  // next one only.
  int threads = 1;
  Tuning tuning;
  // Zero or less means the caller expects no particular size.
  int64_t expected_size = 0;
};

// A half-open byte range [begin, end) of the file, served by at most one transfer at a time. The
// next byte to write is at begin + done.
struct Slice {
  int64_t begin = 0;
  int64_t end = -1;  // exclusive; -1 while the length is unknown (one stream, no ranges)
  int64_t done = 0;  // bytes written from begin
  int64_t best_done = 0;  // the most `done` has been (a stream from byte 0 starts `done` again)
  // Failed attempts in a row, set back to zero by OnSliceDone() after enough fresh progress.
  int failures = 0;
  // The clock's epoch by default, so a new slice is due at once.
  Clock::time_point retry_at{};
  // Not owned. Set by StartTransfer() and cleared by RemoveTransfer(); null means that the slice
  // is idle, waiting for a retry, or complete.
  struct Transfer* transfer = nullptr;

  // A slice of unknown length is not complete until OnSliceDone() sets its end. With begin 100,
  // end 200 and done 100, 100 + 100 reaches 200 and it is.
  bool complete() const { return end >= 0 && begin + done >= end; }
};

// One libcurl transfer: the size probe (slice -1) or a part of one slice.
struct Transfer {
  class Run* run = nullptr;
  int slice = -1;
  CURL* easy = nullptr;
  // libcurl does not copy this list, so it has to live as long as the request that uses it.
  curl_slist* headers = nullptr;
  // libcurl writes here through a raw pointer, so a Transfer must not move in memory while its
  // handle exists.
  char error[CURL_ERROR_SIZE] = {};
  bool ranged = false;
  int64_t first = 0, last = -1;  // the range asked for (last -1: to the end)
  // The answer (of the last response, after redirects).
  long status = 0;
  std::string content_range, etag, last_modified;
  int64_t content_length = -1;
  // Set at the first body bytes, when the head has been compared with the request; later bytes
  // skip that check.
  bool checked = false;
  int64_t got = 0;
  std::string pending;  // received bytes not yet written; they follow the slice's done bytes
  Clock::time_point last_seen{};  // when the last header line or body byte came
  // The low-speed check: bytes (head and body) received in all, and at the start of the window.
  int64_t received = 0;
  int64_t window_bytes = 0;
  Clock::time_point window_at{};
  // Why OnBody() cut the transfer short. libcurl reports such a cut as a plain write error, so the
  // completion handlers look at this before they believe the result code.
  enum class Stop { None, ReachedEnd, IgnoredRange, BadAnswer, TooLong, WriteFailed } stop = Stop::None;
  std::string why;
  int write_errno = 0;

  ~Transfer() {
    // RemoveTransfer() takes the handle out of the multi handle before this runs.
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

}  // namespace

// What the caller's threads and the worker share.
struct Core {
  // Guards the plain members below. state and last_errno are atomics so that their getters need no
  // lock.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Set once by the destructor and not cleared again; a running download treats it as a stop.
  bool quit = false;
  std::optional<Job> pending;
  bool busy = false;       // from start() until the result is about to be delivered
  bool stop_req = false;
  bool pause_req = false;
  CURLM* multi = nullptr;  // the worker's; woken under mu
  // A State value, kept as int.
  std::atomic<int> state{0};
  int threads = 1;
  Tuning tuning;
  int64_t expected_size = 0;
  std::atomic<int> last_errno{0};

  // Call with mu held. The worker can sleep in two places, in curl_multi_poll() during transfers
  // or on cv when idle or waiting for the part file's lock, so both are woken. multi is null
  // before the worker has made it and again while it shuts down.
  void Wake() {
    if (multi) curl_multi_wakeup(multi);
    cv.notify_all();
  }
};

namespace {

// One download from lock to rename. It lives on the worker's stack and is used by that thread,
// except for total() and downloaded(), which the ticker reads.
class Run {
 public:
  Run(Core* kit, Job& job, CURLM* multi) : kit_(kit), job_(job), multi_(multi) {
    part_ = job.target + ".part";
    index_ = part_ + ".idx";
    // When empty, libcurl keeps its own default certificate store.
    ca_bundle_ = sysroot::Setting("ca_bundle");
  }
  // Transfers go first because removing one writes its gathered bytes to fd_. Closing the
  // descriptor then also releases the lock on the part file.
  ~Run() {
    RemoveAll();
    if (fd_ >= 0) ::close(fd_);
  }

  Result Go();

  // Relaxed order is enough: the ticker shows these numbers and derives nothing else from them.
  int64_t total() const { return total_.load(std::memory_order_relaxed); }
  int64_t downloaded() const { return downloaded_.load(std::memory_order_relaxed); }
  int file_errno() const { return file_errno_; }

  size_t OnHeader(Transfer* t, std::string_view line);
  size_t OnBody(Transfer* t, const char* p, size_t n);

 private:
  Result Fail(Result r, const std::string& why) {
    Log("download of " + job_.url + " failed: " + why + " (result " + std::to_string(r) + " " +
        ResultName(r) + ")");
    return r;
  }
  // A failure of the file or the disk under it, with its errno for lastFileErrno().
  Result FailFile(Result r, const std::string& why, int e) {
    file_errno_ = e;
    return Fail(r, why);
  }
  // Locks the part file (waiting for another process's download); a result ends the download.
  std::optional<Result> TakeLock();
  std::optional<Result> RetryProbe(const std::string& why);
  Transfer* StartTransfer(int slice);
  void RemoveTransfer(Transfer* t);
  bool Flush(Transfer* t);
  // Null when the transfer is already gone. Go() looks handles up again this way because handling
  // one finished transfer may remove others.
  Transfer* Find(CURL* easy) const {
    for (const auto& t : transfers_) {
      if (t->easy == easy) return t.get();
    }
    return nullptr;
  }
  void RemoveAll();
  std::optional<Result> OnProbeDone(Transfer* t, CURLcode code);
  std::optional<Result> OnSliceDone(Transfer* t, CURLcode code);
  std::optional<Result> Plan();
  void Schedule();
  std::optional<Result> SwitchToOneStream(const std::string& why, int64_t size);
  bool LoadIndex();
  void WriteIndex();
  Result Finish();
  // Only while the lock is held (the files are then nobody else's).
  void RemoveFiles() {
    if (fd_ < 0) return;
    ::unlink(part_.c_str());
    ::unlink(index_.c_str());
    ::unlink((index_ + ".tmp").c_str());
  }
  bool AllComplete() const {
    // The test for an empty list is needed because all_of is true for no elements, and before
    // Plan() there are no slices.
    return !slices_.empty() && std::all_of(slices_.begin(), slices_.end(), [](const Slice& s) { return s.complete(); });
  }
  std::string Describe(const Transfer* t) const {
    if (t->slice < 0) return "size probe of " + job_.url;
    if (!t->ranged) return "one-connection transfer of " + job_.url;
    return "bytes " + std::to_string(t->first) + "-" + std::to_string(t->last) + " of " + job_.url;
  }
  // Doubles per failure up to the cap. With a base of 500 ms the waits are 500, 1000, 2000, 4000,
  // 8000 and then 8000 again; with 3000 ms they are 3000, 6000 and 8000.
  int BackoffMs(int failures) const {
    int64_t ms = job_.tuning.retry_backoff_ms;
    for (int i = 1; i < failures && ms < kMaxBackoffMs; ++i) ms *= 2;
    return static_cast<int>(std::min<int64_t>(ms, kMaxBackoffMs));
  }

  Core* kit_;
  Job& job_;
  CURLM* multi_;
  std::string part_, index_, ca_bundle_;
  // Where the probe ended up after redirects. Slices ask there directly instead of following the
  // redirects again.
  std::string final_url_;
  // -1 while unknown, 0 for an empty file.
  int64_t size_ = -1;
  bool ranges_ = false;      // slices are fetched with ranges (and may resume)
  // The probe's validators. They tell a changed file from the same one, in If-Range during a run
  // and in the index between runs.
  std::string etag_, last_modified_;
  bool probed_ = false;
  bool planned_ = false;   // the part file holds this download's bytes (or a resumed one's)
  int file_errno_ = 0;
  int probe_failures_ = 0;
  // No new probe starts before this moment.
  Clock::time_point probe_at_{};
  // Slices are appended but not removed singly, so an index into this vector stays valid while a
  // push_back can invalidate a pointer. That is why Transfer::slice is an index.
  std::vector<Slice> slices_;
  // Held by pointer so that the addresses given to libcurl survive when the vector grows.
  std::vector<std::unique_ptr<Transfer>> transfers_;
  // Carries the lock on the part file; -1 before TakeLock() has succeeded and after Finish() has
  // closed it.
  int fd_ = -1;
  std::atomic<int64_t> downloaded_{0};
  std::atomic<int64_t> total_{0};  // size_ for the progress thread (0 while unknown)
  // The first failure that ends the download. Go() leaves its loop on it and removes the files.
  std::optional<Result> fatal_;
  // Set by Flush(), cleared by WriteIndex(): bytes were written that the index does not list yet.
  bool index_dirty_ = false;
  Clock::time_point index_at_{};
  int64_t written_back_ = 0;
};

// The line is not null-terminated, hence the explicit length.
extern "C" size_t HeaderThunk(char* b, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  return t->run->OnHeader(t, std::string_view(b, size * n));
}
extern "C" size_t BodyThunk(char* b, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  return t->run->OnBody(t, b, size * n);
}

// Gets one complete header line per call. It returns the full length on every path, since any
// other number makes libcurl abort the transfer.
size_t Run::OnHeader(Transfer* t, std::string_view line) {
  t->last_seen = Clock::now();
  t->received += static_cast<int64_t>(line.size());
  std::string_view l = Trim(line);
  if (l.size() >= 5 && l.substr(0, 5) == "HTTP/") {
    // A new response (the first, or one after a redirect): forget the previous one's headers.
    t->status = 0;
    t->content_range.clear();
    t->etag.clear();
    t->last_modified.clear();
    t->content_length = -1;
    size_t sp = l.find(' ');
    int64_t status = 0;
    // "HTTP/1.1 206 Partial Content" has its first space at 8, so the three characters from 9 give
    // 206. An unreadable code stays 0, which OnProbeDone() treats as no answer at all.
    if (sp != std::string_view::npos && ParseInt(l.substr(sp + 1, 3), &status)) t->status = static_cast<long>(status);
    return line.size();
  }
  size_t colon = l.find(':');
  // The empty line that ends a head comes through here.
  if (colon == std::string_view::npos) return line.size();
  std::string_view name = Trim(l.substr(0, colon)), value = Trim(l.substr(colon + 1));
  if (IEquals(name, "Content-Range")) t->content_range = std::string(value);
  else if (IEquals(name, "ETag")) t->etag = std::string(value);
  else if (IEquals(name, "Last-Modified")) t->last_modified = std::string(value);
  else if (IEquals(name, "Content-Length")) {
    int64_t v = -1;
    if (ParseInt(value, &v)) t->content_length = v;
  }
  return line.size();
}

// Returning less than n aborts the transfer, so each early return first records its reason in
// t->stop.
size_t Run::OnBody(Transfer* t, const char* p, size_t n) {
  if (t->slice < 0) {  // the size probe wants the head only
    // The single byte of a 206 is swallowed so that the transfer ends normally. With a 200 the
    // whole file would follow, so it is cut off at once.
    if (t->status == 206) return n;
    t->stop = t->status == 200 ? Transfer::Stop::IgnoredRange : Transfer::Stop::BadAnswer;
    return 0;
  }
  t->last_seen = Clock::now();
  t->received += static_cast<int64_t>(n);
  Slice& s = slices_[t->slice];
  // By the first body byte the head is complete, so status and headers are checked once here,
  // before anything reaches the file.
  if (!t->checked) {
    t->checked = true;
    if (t->ranged) {
      auto cr = ParseContentRange(t->content_range);
      if (t->status == 200) {
        t->stop = Transfer::Stop::IgnoredRange;
        return 0;
      }
      // The range must match exactly, because the bytes are written at offsets computed from the
      // request. The comparison uses t->last and not s.end, which Schedule() may have lowered
      // since the request went out.
      if (t->status != 206 || !cr || cr->first != t->first || cr->last != t->last || cr->total != size_) {
        t->stop = Transfer::Stop::BadAnswer;
        t->why = "answer HTTP " + std::to_string(t->status) + " with Content-Range \"" + t->content_range +
                 "\" to a request for bytes " + std::to_string(t->first) + "-" + std::to_string(t->last);
        return 0;
      }
    } else if (t->status != 200) {
      t->stop = Transfer::Stop::BadAnswer;
      t->why = "answer HTTP " + std::to_string(t->status);
      return 0;
    } else if (size_ >= 0 && t->content_length >= 0 && t->content_length != size_) {
      t->stop = Transfer::Stop::BadAnswer;
      t->why = "answer of " + std::to_string(t->content_length) + " bytes where " + std::to_string(size_) +
               " were announced";
      return 0;
    }
  }
  // A slice that another connection took over in part ends where the other one begins.
  size_t take = n;
  if (s.end >= 0) {
    // Room left in the slice, counting gathered bytes as used. For a slice of 1000 bytes with 600
    // done and 300 pending, room is 100: of 250 arriving bytes 100 are kept and the transfer
    // stops.
    int64_t room = s.end - (s.begin + s.done + int64_t(t->pending.size()));
    take = static_cast<size_t>(std::clamp<int64_t>(room, 0, int64_t(n)));
  } else if (job_.expected_size > 0 && s.done + int64_t(t->pending.size() + n) > job_.expected_size) {
    // A stream of unknown length may not run past the size the caller expects.
    t->stop = Transfer::Stop::TooLong;
    t->why = "answer longer than the expected " + std::to_string(job_.expected_size) + " bytes";
    return 0;
  }
  // libcurl hands over 16 KiB at a time; gathering them saves most of the write calls.
  // The buffer is written out before it would grow past its first size.
  if (t->pending.size() + take > kWriteChunk && !Flush(t)) {
    t->stop = Transfer::Stop::WriteFailed;
    return 0;
  }
  if (t->pending.capacity() < kWriteChunk) t->pending.reserve(kWriteChunk);
  t->pending.append(p, take);
  t->got += static_cast<int64_t>(take);
  // Reached only when the slice's end lies before the end of the data, as after a split. The
  // surplus belongs to the slice that took over the rest. If the kept bytes fitted exactly, the
  // next call finds no room and stops here.
  if (take < n) {
    t->stop = Transfer::Stop::ReachedEnd;
    return 0;
  }
  return n;
}

// Writes the gathered bytes at their absolute place in the file. pwrite uses no shared file
// position, so many transfers can use one descriptor. With begin 1048576 and done 65536 the write
// starts at 1114112. False on a write error, with the reason in t.
bool Run::Flush(Transfer* t) {
  if (t->slice < 0 || t->pending.empty()) return true;
  Slice& s = slices_[t->slice];
  size_t off = 0;
  while (off < t->pending.size()) {
    ssize_t w = ::pwrite(fd_, t->pending.data() + off, t->pending.size() - off, s.begin + s.done + int64_t(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk.
      t->write_errno = w < 0 ? errno : ENOSPC;
      t->why = "write to " + part_ + " failed: " + Errno(t->write_errno);
      // Emptied on failure too, so that the Flush() in RemoveTransfer() does not try the same
      // bytes again.
      t->pending.clear();
      return false;
    }
    off += static_cast<size_t>(w);
  }
  // Advanced only after the whole buffer is in the file, so the index does not list bytes that
  // were not written.
  s.done += static_cast<int64_t>(off);
  downloaded_.fetch_add(static_cast<int64_t>(off), std::memory_order_relaxed);
  index_dirty_ = true;
  t->pending.clear();
  return true;
}

// Starts the size probe (slice -1) or the rest of a slice, and returns a pointer owned by
// transfers_. Null when libcurl refuses; the slice then stays idle.
Transfer* Run::StartTransfer(int slice) {
  auto t = std::make_unique<Transfer>();
  t->run = this;
  t->slice = slice;
  t->easy = curl_easy_init();
  if (!t->easy) return nullptr;
  CURL* e = t->easy;
  const std::string& url = final_url_.empty() ? job_.url : final_url_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // Keeps libcurl from using signals for time-outs, which do not work with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first URL may be http, but a redirect is followed to https only.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_bundle_.c_str());
  // With HTTP/1.1 each running transfer needs a connection of its own; HTTP/2 could carry them all
  // over one.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(job_.tuning.connect_timeout_ms));
  // Stalls are timed by the loop (libcurl's low-speed check averages over several seconds).
  t->last_seen = Clock::now();
  // Both clocks start now, so a connection that never gets as far as an answer also counts as
  // stalled.
  t->window_at = t->last_seen;
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderThunk);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, BodyThunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  std::string range;
  if (slice < 0) {
    // Asking for byte 0 alone answers two questions: a 206 shows that ranges work, and its
    // Content-Range carries the full size.
    t->ranged = true;
    t->first = 0;
    t->last = 0;
    range = "0-0";
  } else {
    Slice& s = slices_[slice];
    if (ranges_) {
      t->ranged = true;
      // Continues at the first unwritten byte. HTTP ranges include their last byte, hence end - 1:
      // begin 1000, end 2000 and done 250 ask for "1250-1999".
      t->first = s.begin + s.done;
      t->last = s.end - 1;
      range = std::to_string(t->first) + "-" + std::to_string(t->last);
      // A changed file answers 200 instead of a part of the new one.
      std::string validator = !etag_.empty() && etag_.rfind("W/", 0) != 0 ? etag_ : last_modified_;
      // If-Range needs a strong validator, so a weak ETag (W/ prefix) is passed over for
      // Last-Modified. With neither, the range is asked for without a condition.
      if (!validator.empty()) t->headers = curl_slist_append(t->headers, ("If-Range: " + validator).c_str());
    } else {
      // One stream from byte 0: whatever the slice held is fetched again.
      downloaded_.fetch_sub(s.done, std::memory_order_relaxed);
      // The bytes leave the progress count before done is cleared, or they would be counted twice.
      // best_done stays, so refetching them is not taken for progress.
      s.done = 0;
    }
    s.transfer = t.get();
  }
  if (!range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    // The Transfer is destroyed on return, so the slice must not keep its pointer.
    if (slice >= 0) slices_[slice].transfer = nullptr;
    return nullptr;
  }
  transfers_.push_back(std::move(t));
  return transfers_.back().get();
}

// Gathered bytes are written before the transfer goes, so pausing, stopping or dropping a slow
// connection loses nothing already gathered. t is destroyed here; callers must not use it
// afterwards.
void Run::RemoveTransfer(Transfer* t) {
  curl_multi_remove_handle(multi_, t->easy);
  if (!Flush(t) && !fatal_) fatal_ = FailFile(kCreateTmpFileFailed, t->why, t->write_errno);
  if (t->slice >= 0 && t->slice < int(slices_.size()) && slices_[t->slice].transfer == t)
    slices_[t->slice].transfer = nullptr;
  transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(), [t](const auto& p) { return p.get() == t; }),
                   transfers_.end());
}

void Run::RemoveAll() {
  while (!transfers_.empty()) RemoveTransfer(transfers_.back().get());
}

// Errors that the same request would meet again, such as a malformed URL, a certificate that fails
// or too many redirects. Whatever is not listed, such as a time-out or a refused connection, is
// retried.
bool NotWorthRetrying(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_LOGIN_DENIED:
      return true;
    default:
      return false;
  }
}

// t->error holds libcurl's detail, or the reason Go() put there when it dropped a slow transfer.
std::string CurlWhy(CURLcode code, const Transfer* t) {
  std::string why = curl_easy_strerror(code);
  if (t->error[0]) why += ": " + std::string(t->error);
  return why + " (curl " + std::to_string(int(code)) + ")";
}

// nullopt means go on. With slice_retries 3, the first three failures each schedule another probe
// and the fourth ends the download.
std::optional<Result> Run::RetryProbe(const std::string& why) {
  if (++probe_failures_ > job_.tuning.slice_retries) return Fail(kFetchFileInfoFailed, why);
  int wait = BackoffMs(probe_failures_);
  Log(why + " (" + job_.url + "); retry " + std::to_string(probe_failures_) + " of " +
      std::to_string(job_.tuning.slice_retries) + " in " + std::to_string(wait) + " ms");
  probe_at_ = Clock::now() + std::chrono::milliseconds(wait);
  return std::nullopt;
}

std::optional<Result> Run::OnProbeDone(Transfer* t, CURLcode code) {
  const bool got_head = t->status != 0;
  // A transfer error does not matter when OnBody() caused it on purpose, or when a 206 head is
  // already in: the head is all the probe needs.
  if (!got_head || (code != CURLE_OK && t->stop == Transfer::Stop::None && t->status != 206)) {
    std::string why = "size probe failed: " + CurlWhy(code, t);
    if (NotWorthRetrying(code)) return Fail(kFetchFileInfoFailed, why);
    return RetryProbe(why);
  }
  // A server error is retried as a slice's is.
  if (t->status >= 500) return RetryProbe("size probe answered HTTP " + std::to_string(t->status));
  char* eff = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff);
  // The string belongs to the easy handle, so it is copied before that handle is cleaned up.
  if (eff) final_url_ = eff;
  etag_ = t->etag;
  last_modified_ = t->last_modified;
  auto cr = ParseContentRange(t->content_range);
  if (t->status == 206) {
    // A server that answers another range than the one asked for cannot be trusted to place the
    // slices, so this is final.
    if (!cr || cr->first != 0 || cr->last != 0)
      return Fail(kFetchFileInfoFailed, "size probe answered 206 with Content-Range \"" + t->content_range + "\"");
    size_ = cr->total;  // -1 when the server does not say
    ranges_ = size_ >= 0;
    if (!ranges_) Log("server of " + job_.url + " gives no size with its ranges; one connection from byte 0");
  } else if (t->status == 416 && cr && cr->first < 0 && cr->total == 0) {
    size_ = 0;  // an empty file has no byte 0 to ask for
  } else if (t->status == 200) {
    // May be -1 when the server sends no Content-Length; the end of the stream then fixes the
    // size.
    size_ = t->content_length;
    ranges_ = false;
    Log("server of " + job_.url + " ignores Range (answered 200 to bytes 0-0); one connection from byte 0");
  } else {
    return Fail(kFetchFileInfoFailed, "size probe answered HTTP " + std::to_string(t->status));
  }
  // Checked only when both sizes are known, and before Plan() empties or resizes the part file.
  if (job_.expected_size > 0 && size_ >= 0 && size_ != job_.expected_size)
    return Fail(kFetchFileInfoFailed, "server gives " + std::to_string(size_) + " bytes where " +
                                          std::to_string(job_.expected_size) + " were expected");
  probed_ = true;
  total_ = std::max<int64_t>(size_, 0);
  return Plan();
}

// A text as the index keeps it: bytes that are not UTF-8 (a validator may hold any) become U+FFFD.
std::string IndexForm(const std::string& s) {
  // Does to a text what writing and reading the index does to it, so LoadIndex() compares like
  // with like. Comparing the raw bytes would reject an index whenever a validator is not UTF-8.
  return nlohmann::json::parse(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

// True when the index and the part file fit this download. slices_ and downloaded_ are set only
// after the last check, so false leaves them as they were and Plan() starts afresh.
bool Run::LoadIndex() {
  if (etag_.empty() && last_modified_.empty()) return false;  // nothing tells an old copy from a new one
  int fd = ::open(index_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[8192];
  // Reading stops once 4 MiB have come in, so a damaged index cannot fill the memory.
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 22)) text.append(buf, size_t(r));
  ::close(fd);
  try {
    auto j = nlohmann::json::parse(text);
    // Compares the URL as requested, not final_url_, because a redirect may lead somewhere else
    // the next time.
    if (j.at("url").get<std::string>() != IndexForm(job_.url) || j.at("size").get<int64_t>() != size_ ||
        j.at("etag").get<std::string>() != IndexForm(etag_) ||
        j.at("last_modified").get<std::string>() != IndexForm(last_modified_)) {
      Log("resume index " + index_ + " is for another copy of the file; starting again from byte 0");
      return false;
    }
    std::vector<Slice> slices;
    for (const auto& s : j.at("slices")) {
      // at() and get() throw on a missing or mistyped entry, which ends in the catch below.
      Slice sl;
      sl.begin = s.at(0).get<int64_t>();
      sl.end = s.at(1).get<int64_t>();
      sl.done = s.at(2).get<int64_t>();
      slices.push_back(sl);
    }
    // Shared slices were appended as they were made; together they must cover the file once.
    std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) { return a.begin < b.begin; });
    // Walks the sorted slices end to end. For a file of 300 bytes, [0,100,100] and [100,300,50]
    // move covered from 0 to 100 to 300 and give done 150. A gap, an overlap, an empty slice or a
    // done beyond its slice is refused.
    int64_t covered = 0, done = 0;
    for (const Slice& sl : slices) {
      if (sl.begin != covered || sl.end <= sl.begin || sl.done < 0 || sl.done > sl.end - sl.begin) {
        Log("resume index " + index_ + " does not describe the file; starting again from byte 0");
        return false;
      }
      covered = sl.end;
      done += sl.done;
    }
    if (covered != size_) {
      Log("resume index " + index_ + " does not describe the file; starting again from byte 0");
      return false;
    }
    struct stat st {};
    // Plan() gives the part file its full length before the index is first written, so another
    // length means that the two do not belong together.
    if (::fstat(fd_, &st) != 0 || st.st_size != size_) return false;
    slices_ = std::move(slices);
    downloaded_ = done;
    Log("resuming " + job_.url + " at " + std::to_string(done) + " of " + std::to_string(size_) + " bytes");
    return true;
  } catch (const std::exception&) {
    Log("resume index " + index_ + " cannot be read; starting again from byte 0");
    return false;
  }
}

// Replaces the index through a temporary file and a rename, so a later run finds the old index or
// the new one, not half of one. A failure is only logged: the download itself does not depend on
// the index.
void Run::WriteIndex() {
  if (!ranges_ || slices_.empty() || fd_ < 0) return;
  // Reset before the attempt, so a failing index write is not repeated in every round of the loop.
  index_dirty_ = false;
  index_at_ = Clock::now();
  std::string text;
  try {
    nlohmann::json j;
    j["url"] = job_.url;
    j["size"] = size_;
    j["etag"] = etag_;
    j["last_modified"] = last_modified_;
    auto arr = nlohmann::json::array();
    // done leaves out bytes still gathered in memory. Before a pause or a stop, RemoveAll() writes
    // those out, so they are included then.
    for (const auto& s : slices_) arr.push_back({s.begin, s.end, s.done});
    j["slices"] = std::move(arr);
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    Log("resume index " + index_ + " cannot be made: " + e.what());
    return;
  }
  // The temporary name is fixed; what a killed run left there (or a link put there) goes first.
  // Only the lock holder comes here, so nobody else is writing it.
  const std::string tmp = index_ + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    Log("resume index " + index_ + " cannot be written: cannot create " + tmp + ": " + Errno(errno));
    return;
  }
  std::string failed;
  for (size_t off = 0; off < text.size() && failed.empty();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) failed = "write to " + tmp + " failed: " + Errno(w < 0 ? errno : ENOSPC);
    else off += static_cast<size_t>(w);
  }
  // close() can be the first call to report a failed write, so it counts before the rename.
  if (::close(fd) != 0 && failed.empty()) failed = "close of " + tmp + " failed: " + Errno(errno);
  if (failed.empty() && ::rename(tmp.c_str(), index_.c_str()) != 0)
    failed = "cannot rename " + tmp + ": " + Errno(errno);
  if (!failed.empty()) {
    Log("resume index " + index_ + " cannot be written: " + failed);
    ::unlink(tmp.c_str());
  }
}

// Takes up an earlier run's slices or lays out new ones. A result ends the download; nullopt goes
// on.
std::optional<Result> Run::Plan() {
  bool resumed = ranges_ && size_ > 0 && LoadIndex();
  planned_ = true;
  if (!resumed) {
    ::unlink(index_.c_str());
    downloaded_ = 0;
    slices_.clear();
    // Emptied first so that no byte of an earlier copy stays in the file.
    if (::ftruncate(fd_, 0) != 0) {
      // Saved at once, because building the message may change errno.
      const int e = errno;
      return FailFile(kCreateTmpFileFailed, "cannot empty " + part_ + ": " + Errno(e), e);
    }
    if (size_ > 0) {
      // Reserve the space now so that a full disk fails here rather than at the last byte.
      if (::fallocate(fd_, 0, 0, size_) != 0) {
        int e = errno;
        if (e == ENOSPC || e == EDQUOT || e == EFBIG)
          return FailFile(kCreateTmpFileFailed,
                          "no room for " + std::to_string(size_) + " bytes at " + part_ + ": " + Errno(e), e);
        // Other errors mostly mean that the file system cannot reserve space. The file is then
        // only given its length, and a full disk shows up later in Flush().
        if (::ftruncate(fd_, size_) != 0) {
          const int e2 = errno;
          return FailFile(kCreateTmpFileFailed, "cannot size " + part_ + ": " + Errno(e2), e2);
        }
      }
    }
    // An empty file needs no slices; Go() finishes on size_ == 0.
    if (size_ == 0) return std::nullopt;
    if (!ranges_) {
      // size_ may be -1 here, which gives a slice without a known end.
      slices_.push_back(Slice{0, size_, 0});
    } else {
      // One slice per started MiB, but no more than the connections allowed. 10 MiB with 4 threads
      // gives 4 slices, with edges at 0, 2.5, 5, 7.5 and 10 MiB.
      int64_t n = std::clamp<int64_t>((size_ + kMinSlice - 1) / kMinSlice, 1, job_.threads);
      // Multiplying before dividing makes neighbours share their edge and the last slice end at
      // size_. 10000000 bytes in 3 slices have edges at 3333333 and 6666666.
      for (int64_t i = 0; i < n; ++i) slices_.push_back(Slice{size_ * i / n, size_ * (i + 1) / n, 0});
      WriteIndex();
    }
  }
  return std::nullopt;
}

// For a server that answers a ranged request with the whole file. All progress is dropped, since
// its bytes may come from another copy. size may be -1.
std::optional<Result> Run::SwitchToOneStream(const std::string& why, int64_t size) {
  if (job_.expected_size > 0 && size >= 0 && size != job_.expected_size)
    return Fail(kSliceDownloadFailed, why + " of " + std::to_string(size) + " bytes where " +
                                          std::to_string(job_.expected_size) + " were expected");
  Log(why + "; going on with one connection from byte 0");
  // Must come before slices_ is cleared: the transfers hold indices into it and write their last
  // bytes through it. This also destroys the transfer whose answer led here.
  RemoveAll();
  ranges_ = false;
  ::unlink(index_.c_str());
  // The whole answer may be a newer copy of another length.
  size_ = size;
  total_ = std::max<int64_t>(size, 0);
  if (::ftruncate(fd_, std::max<int64_t>(size, 0)) != 0) {
    Log("cannot size " + part_ + ": " + Errno(errno));
  }
  slices_.clear();
  slices_.push_back(Slice{0, size_, 0});
  downloaded_ = 0;
  return std::nullopt;
}

// nullopt means that the download goes on, with the slice complete or due for a retry; a result
// ends it.
std::optional<Result> Run::OnSliceDone(Transfer* t, CURLcode code) {
  // Flushed first so that done is final before completeness and progress are judged.
  if (t->stop != Transfer::Stop::WriteFailed && !Flush(t)) t->stop = Transfer::Stop::WriteFailed;
  Slice& s = slices_[t->slice];
  const std::string what = Describe(t);
  switch (t->stop) {
    // The result code is a write error here, but the slice has all its bytes: OnBody() stopped at
    // its end on purpose.
    case Transfer::Stop::ReachedEnd:
      return std::nullopt;
    case Transfer::Stop::WriteFailed:
      return FailFile(kCreateTmpFileFailed, t->why, t->write_errno);
    case Transfer::Stop::TooLong:
      return Fail(kSliceDownloadFailed, what + " failed: " + t->why);
    case Transfer::Stop::IgnoredRange:
      return SwitchToOneStream("server answered 200 to a request for " + what, t->content_length);
    default:
      break;
  }
  std::string why;
  bool retry = true;
  if (t->stop == Transfer::Stop::BadAnswer) {
    why = t->why;
    // A 4xx answer would only be repeated. A 5xx, or a success with the wrong range or length, may
    // be different next time.
    retry = t->status < 400 || t->status >= 500;
  } else if (code != CURLE_OK) {
    why = CurlWhy(code, t);
    retry = !NotWorthRetrying(code);
  } else if (t->status >= 400 || t->status == 0) {
    // OnBody() is not called for an empty body, so the status has to be checked here as well.
    why = "answer HTTP " + std::to_string(t->status);  // an error page with no body
    retry = t->status >= 500;
  } else if (s.end < 0) {
    s.end = s.done;  // one stream of unknown length ended cleanly: that was all of it
    size_ = s.done;
    total_ = s.done;
    return std::nullopt;
  } else if (s.complete()) {
    return std::nullopt;
  } else {
    why = "transfer ended " + std::to_string(s.end - s.begin - s.done) + " bytes early";
  }
  // Only data past the furthest point reached before count as progress: a stream that starts at
  // byte 0 again and breaks at the same place keeps its count.
  if (s.done - s.best_done >= kProgressResetsRetries) s.failures = 0;
  s.best_done = std::max(s.best_done, s.done);
  if (!retry || ++s.failures > job_.tuning.slice_retries)
    return Fail(kSliceDownloadFailed, what + " failed: " + why);
  int wait = BackoffMs(s.failures);
  Log(what + " failed: " + why + "; retry " + std::to_string(s.failures) + " of " +
      std::to_string(job_.tuning.slice_retries) + " in " + std::to_string(wait) + " ms");
  s.retry_at = Clock::now() + std::chrono::milliseconds(wait);
  return std::nullopt;
}

// Gives free connections work: the probe first, then idle slices that are due, then halves of
// running slices. Failures are left in fatal_ for Go().
void Run::Schedule() {
  const auto now = Clock::now();
  if (!probed_) {
    // Until the probe is settled it is the only transfer, and a failed one waits for probe_at_.
    if (transfers_.empty() && now >= probe_at_ && !StartTransfer(-1)) fatal_ = Fail(kUnknown, "libcurl gave no handle");
    return;
  }
  int active = static_cast<int>(transfers_.size());
  for (size_t i = 0; i < slices_.size() && active < job_.threads; ++i) {
    Slice& s = slices_[i];
    if (s.transfer || s.complete() || now < s.retry_at) continue;
    if (!StartTransfer(static_cast<int>(i))) {
      fatal_ = Fail(kUnknown, "libcurl gave no handle");
      return;
    }
    ++active;
  }
  if (!ranges_) return;
  // Idle connections take over the second half of the slice with the most left to fetch.
  while (active < job_.threads) {
    bool waiting = std::any_of(slices_.begin(), slices_.end(),
                               [](const Slice& s) { return !s.transfer && !s.complete(); });
    // A slice waiting for its retry will need this connection, so nothing is split until each
    // unfinished slice has a transfer.
    if (waiting) return;
    int best = -1;
    int64_t best_left = 0;
    for (size_t i = 0; i < slices_.size(); ++i) {
      const Slice& s = slices_[i];
      if (!s.transfer) continue;
      // Gathered bytes are already fetched, so they do not count as left.
      int64_t left = s.end - s.begin - s.done - int64_t(s.transfer->pending.size());
      if (left > best_left) best = static_cast<int>(i), best_left = left;
    }
    if (best < 0 || best_left < kMinSplit) return;
    Slice& v = slices_[best];
    // A slice from 0 to 16 MiB with 4 MiB fetched has 12 MiB left, so mid is 10 MiB: the running
    // transfer keeps 4 to 10 and the new slice gets 10 to 16.
    int64_t mid = v.end - best_left / 2;
    Slice fresh{mid, v.end, 0};
    // The running request still covers the old end; OnBody() reads this field for every chunk and
    // stops it at the new one.
    v.end = mid;
    // May move the whole vector, so v and other references into it must not be used after this
    // line.
    slices_.push_back(fresh);
    if (!StartTransfer(static_cast<int>(slices_.size() - 1))) {
      fatal_ = Fail(kUnknown, "libcurl gave no handle");
      return;
    }
    ++active;
  }
}

// The order matters. Data reach the disk before the rename, so after a power cut the target's name
// does not stand for missing bytes. The folder is synced after it so that the new name lasts too.
Result Run::Finish() {
  if (::fsync(fd_) != 0) {
    const int e = errno;
    Result r = FailFile(kCreateTmpFileFailed, "fsync of " + part_ + " failed: " + Errno(e), e);
    RemoveFiles();
    return r;
  }
  // Renamed while the lock is held: a waiting download finds the target in place once it gets it.
  if (::rename(part_.c_str(), job_.target.c_str()) != 0) {
    const int e = errno;
    Result r = FailFile(kRenameTmpFileFailed, "cannot rename " + part_ + " to " + job_.target + ": " + Errno(e), e);
    RemoveFiles();
    return r;
  }
  std::string dir = fs::path(job_.target).parent_path().string();
  // A bare file name has no parent path and means the current folder. If the folder cannot be
  // opened, only its sync is skipped.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  ::unlink(index_.c_str());
  ::close(fd_);
  // Keeps the destructor from closing the same number twice.
  fd_ = -1;
  return kSuccessed;
}

// A result ends the download at once: an error, a cancel, or success when another process has
// already fetched the file. With nullopt, fd_ holds the locked part file.
std::optional<Result> Run::TakeLock() {
  std::error_code ec;
  // Noted before the first attempt, so that a target appearing between here and the lock is
  // recognised even when there was no wait.
  const bool target_was_there = fs::exists(job_.target, ec);
  const auto since = Clock::now();
  bool waited = false;
  for (;;) {
    fd_ = LockPartFile(job_.target);
    if (fd_ >= 0) break;
    const int e = errno;
    // On Linux EWOULDBLOCK equals EAGAIN, so LockPartFile() giving up after its rounds also leads
    // to waiting.
    if (e != EWOULDBLOCK)
      return FailFile(kCreateTmpFileFailed, "cannot create " + part_ + ": " + Errno(e), e);
    const auto waited_for = Clock::now() - since;
    if (!waited) {
      waited = true;
      Log("another process is downloading " + job_.target + "; waiting up to " +
          std::to_string(job_.tuning.lock_wait_seconds) + " s for it");
    }
    // Checked after an attempt, so a wait of 0 s still tries the lock once and fails only if it is
    // taken.
    if (waited_for >= std::chrono::seconds(job_.tuning.lock_wait_seconds))
      return Fail(kAlreadyDownloading, "another process has been downloading " + job_.target + " for " +
                                           std::to_string(job_.tuning.lock_wait_seconds) + " s");
    // Sleeping on the kit's condition variable lets stop() and the destructor end the wait early
    // through Wake().
    std::unique_lock<std::mutex> lk(kit_->mu);
    if (kit_->cv.wait_for(lk, kLockPoll, [this] { return kit_->stop_req || kit_->quit; })) {
      Log("download of " + job_.url + " stopped while waiting for another process (result 12 " +
          ResultName(kCanceled) + ")");
      return kCanceled;
    }
  }
  // The download that held the lock may have put the target in place: that is this one's file,
  // when it is a regular file of the expected size.
  struct stat st {};
  if ((waited || !target_was_there) && ::stat(job_.target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (job_.expected_size <= 0 || st.st_size == job_.expected_size)) {
    struct stat part {};
    if (::fstat(fd_, &part) == 0 && part.st_size == 0) ::unlink(part_.c_str());  // made by the lock
    Log("another process finished " + job_.target + " (" + std::to_string(st.st_size) + " bytes); taking it");
    downloaded_ = st.st_size;
    total_ = st.st_size;
    return kSuccessed;
  }
  return std::nullopt;
}

// The worker's loop for one download. Each round reads the flags, schedules, lets libcurl work,
// handles ended and slow transfers, checks for the end, saves progress and sleeps.
Result Run::Go() {
  if (auto r = TakeLock()) return *r;
  bool paused = false;
  for (;;) {
    bool stop, pause;
    {
      std::lock_guard<std::mutex> lk(kit_->mu);
      stop = kit_->stop_req || kit_->quit;
      pause = kit_->pause_req;
    }
    if (stop) {
      // Comes before WriteIndex() so that the gathered bytes are in the file and counted in the
      // index.
      RemoveAll();
      if (planned_ && ranges_) {
        WriteIndex();
      } else if (planned_) {
        RemoveFiles();  // a stream from byte 0 cannot be taken up again
      } else {
        // Stopped before the first answer: an empty part file is the lock's own, not a resume file.
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_size == 0) ::unlink(part_.c_str());
      }
      Log("download of " + job_.url + " stopped at " + std::to_string(downloaded()) + " of " +
          std::to_string(size_) + " bytes (result 12 " + ResultName(kCanceled) + ")");
      return kCanceled;
    }
    // Acts on the change only. Pausing closes the connections; after a resume Schedule() asks
    // again from each slice's done, or from byte 0 when there are no ranges.
    if (pause != paused) {
      paused = pause;
      if (paused) {
        RemoveAll();
        WriteIndex();
      }
    }
    if (!paused) {
      Schedule();
      if (fatal_) break;
    }
    int running = 0;
    // The header and body callbacks run inside this call, on this thread, so they need no lock.
    curl_multi_perform(multi_, &running);
    // Collected first: handling one may remove other transfers (a switch to one stream).
    std::vector<std::pair<CURL*, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      // The message is valid only until its handle is removed, so handle and code are copied.
      if (m->msg == CURLMSG_DONE) finished.emplace_back(m->easy_handle, m->data.result);
    }
    for (const auto& [easy, code] : finished) {
      Transfer* t = Find(easy);
      if (!t) continue;
      std::optional<Result> r = t->slice < 0 ? OnProbeDone(t, code) : OnSliceDone(t, code);
      // Looked up again because a switch to one stream has already destroyed it.
      if (Transfer* still = Find(easy)) RemoveTransfer(still);
      if (r && !fatal_) fatal_ = r;
      if (fatal_) break;
    }
    if (fatal_) break;
    // A transfer that has heard nothing for the stall time, or too little over the low-speed
    // time, is dropped and retried.
    const bool ended = !finished.empty();
    const auto now = Clock::now();
    // Reused for the transfers to drop. It has to start empty, because slow_why is matched to it
    // by position.
    finished.clear();
    std::vector<std::string> slow_why;
    const Tuning& tu = job_.tuning;
    for (const auto& t : transfers_) {
      if (now - t->last_seen >= std::chrono::seconds(tu.stall_seconds)) {
        // This code is not among those NotWorthRetrying() lists, so the handlers schedule a retry.
        finished.emplace_back(t->easy, CURLE_OPERATION_TIMEDOUT);
        slow_why.push_back("no data for " + std::to_string(tu.stall_seconds) + " s");
      } else if (tu.low_speed_bytes > 0 && tu.low_speed_seconds > 0 &&
                 now - t->window_at >= std::chrono::seconds(tu.low_speed_seconds)) {
        // Measured over a whole window: at 1000 bytes/s and 30 s, 25000 bytes fall short of 30000
        // and the transfer is dropped. With enough bytes a new window starts now.
        const int64_t got = t->received - t->window_bytes;
        if (got < int64_t(tu.low_speed_bytes) * tu.low_speed_seconds) {
          finished.emplace_back(t->easy, CURLE_OPERATION_TIMEDOUT);
          slow_why.push_back(std::to_string(got) + " bytes in " + std::to_string(tu.low_speed_seconds) +
                             " s, under " + std::to_string(tu.low_speed_bytes) + " bytes/s");
        } else {
          t->window_at = now;
          t->window_bytes = t->received;
        }
      }
    }
    for (size_t i = 0; i < finished.size(); ++i) {
      const auto [easy, code] = finished[i];
      Transfer* t = Find(easy);
      if (!t) continue;
      // Replaces libcurl's text so that CurlWhy() logs the reason found here.
      std::snprintf(t->error, sizeof t->error, "%s", slow_why[i].c_str());
      std::optional<Result> r = t->slice < 0 ? OnProbeDone(t, code) : OnSliceDone(t, code);
      if (Transfer* still = Find(easy)) RemoveTransfer(still);
      if (r && !fatal_) fatal_ = r;
      if (fatal_) break;
    }
    if (fatal_) break;
    // An empty file has no slices, and AllComplete() is false for none, so it needs its own test.
    if (probed_ && (size_ == 0 || AllComplete())) {
      RemoveAll();
      // A cross-check: the running count kept by Flush() must agree with the size before the file
      // gets its final name.
      if (size_ != 0 && downloaded() != size_)
        return Fail(kNotClearlyResult, "slices account for " + std::to_string(downloaded()) + " of " +
                                           std::to_string(size_) + " bytes");
      return Finish();
    }
    if (!paused && index_dirty_ && Clock::now() - index_at_ >= kIndexInterval) WriteIndex();
    // Start the disk writes while the download runs, so that the fsync at the end finds little
    // left to write.
    if (fd_ >= 0 && downloaded() - written_back_ >= kWritebackEvery) {
      ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      written_back_ = downloaded();
    }
    // A transfer that ended leaves room for the next one at once; otherwise wait for the
    // sockets, a wake-up, or the next retry that falls due.
    if (ended || !finished.empty()) continue;
    // Sleeps at most 100 ms, so that stall times and the index are looked at even when no socket
    // stirs.
    auto due = now + std::chrono::milliseconds(100);
    if (!probed_ && probe_at_ > now) due = std::min(due, probe_at_);
    for (const Slice& sl : slices_) {
      if (!sl.transfer && !sl.complete() && sl.retry_at > now) due = std::min(due, sl.retry_at);
    }
    // The cast rounds down, so 0.4 ms becomes 0; the minimum of 1 below keeps the loop from
    // spinning until the retry is due.
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
    // curl_multi_wakeup() from Wake() ends this early, so pause, resume and stop take effect at
    // once.
    curl_multi_poll(multi_, nullptr, 0, std::max(wait_ms, 1), nullptr);
  }
  // The way out for failures. The part file and its index go too, so a failed download is not
  // resumed, unlike a stopped one.
  RemoveAll();
  RemoveFiles();
  return *fatal_;
}

// The target must be a file path in a folder that exists or can be made.
std::optional<Result> CheckJob(const Job& job) {
  // libcurl's own parser judges the URL, as it will for the transfer. With no flags given, a URL
  // without a scheme is refused.
  CURLU* u = curl_url();
  bool ok = u && curl_url_set(u, CURLUPART_URL, job.url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  if (ok) ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  std::string sch = scheme ? scheme : "";
  if (scheme) curl_free(scheme);
  if (u) curl_url_cleanup(u);
  if (!ok || (sch != "http" && sch != "https")) {
    Log("download of \"" + job.url + "\" refused: not an http or https URL (result 2 " + ResultName(kInvalidUrl) + ")");
    return kInvalidUrl;
  }
  fs::path target(job.target);
  std::error_code ec;
  // "folder/" has no file name and is refused, and so is an existing folder.
  if (job.target.empty() || !target.has_filename() || fs::is_directory(target, ec)) {
    Log("download of " + job.url + " refused: \"" + job.target + "\" is not a file path (result 3 " +
        ResultName(kInvalidTargetPath) + ")");
    return kInvalidTargetPath;
  }
  fs::path dir = target.parent_path();
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    // Judged by whether the folder is there now, which also covers another process making it at
    // the same moment.
    if (!fs::is_directory(dir, ec)) {
      Log("download of " + job.url + " failed: cannot create the folder " + dir.string() + ": " + ec.message() +
          " (result 20 " + ResultName(kCreateTargetFileFailed) + ")");
      return kCreateTargetFileFailed;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- The kit's threads --------------------------------------------------------------------------

struct SegmentedDownloader::Impl : Core {
  // Started by the first start() and kept for later downloads, until the destructor joins it.
  std::thread worker;
  void WorkerMain();
};

// Takes jobs one after another. The multi handle is kept between them, so a later download can
// reuse open connections.
void SegmentedDownloader::Impl::WorkerMain() {
  CURLM* m = curl_multi_init();
  {
    std::lock_guard<std::mutex> lk(mu);
    multi = m;
  }
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return quit || pending; });
      // Reached without a job only on quit. A job still queued then is run first; Go() sees quit
      // and cancels it, so its promise gets a value.
      if (!pending) break;
      job = std::move(*pending);
      pending.reset();
    }
    Result result = kUnknown;
    last_errno = 0;
    if (auto bad = CheckJob(job)) {
      result = *bad;
    } else if (!m) {
      Log("download of " + job.url + " failed: libcurl gave no multi handle (result 1 " + ResultName(kUnknown) + ")");
    } else {
      // The run itself keeps to job.threads transfers; a cap here would only queue them.
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(job.threads + 1));
      // The ticker reads this object, so it must be joined before the block ends.
      Run run(this, job, m);
      // Progress ticks come from a thread of their own so that a slow callback never holds up
      // the transfers; it is joined before the result goes out.
      std::mutex tick_mu;
      std::condition_variable tick_cv;
      bool tick_end = false;
      std::thread ticker = process::StartThread([&] {
        auto last_speed_at = Clock::now();
        int64_t last_bytes = run.downloaded();
        std::unique_lock<std::mutex> lk(tick_mu);
        // False at each time-out, which makes a tick; true once tick_end is set, which ends the
        // thread.
        while (!tick_cv.wait_for(lk, kTickInterval, [&] { return tick_end; })) {
          int s = state.load();
          if (s != int(State::kDownloading) && s != int(State::kPaused)) continue;
          // Released during the callbacks, so that a slow one does not hold up the worker when it
          // sets tick_end.
          lk.unlock();
          int64_t done = run.downloaded();
          if (job.on_progress) job.on_progress(run.total(), done);
          auto now = Clock::now();
          if (now - last_speed_at >= std::chrono::seconds(1)) {
            double secs = std::chrono::duration<double>(now - last_speed_at).count();
            // Uses the time that really passed: 3000000 bytes in 1.2 s are reported as 2500000 per
            // second.
            if (job.on_speed) job.on_speed(static_cast<int64_t>(double(done - last_bytes) / secs));
            last_speed_at = now;
            last_bytes = done;
          }
          lk.lock();
        }
      });
      result = run.Go();
      last_errno = run.file_errno();
      {
        std::lock_guard<std::mutex> lk(tick_mu);
        tick_end = true;
      }
      tick_cv.notify_all();
      ticker.join();
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      // Idle again before the result goes out, and mu is free by then, so on_result may call
      // start() for the next download.
      state = int(State::kStopped);
      busy = false;
      stop_req = false;
      pause_req = false;
    }
    // The callback runs before the promise is set, so whoever waits on the future finds it already
    // finished.
    if (job.on_result) job.on_result(result);
    job.promise->set_value(result);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    // Cleared under mu before the clean-up below, so that Wake() cannot touch a freed handle.
    multi = nullptr;
  }
  if (m) curl_multi_cleanup(m);
}

SegmentedDownloader::SegmentedDownloader() : impl_(std::make_unique<Impl>()) {}

// Cancels a running download and waits for the worker, including a callback it is in.
SegmentedDownloader::~SegmentedDownloader() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->quit = true;
    impl_->Wake();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
}

// Outside 1 to 100 nothing changes. A running download keeps the number it started with.
bool SegmentedDownloader::setThreadNum(int n) {
  if (n < 1 || n > 100) return false;
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->threads = n;
  return true;
}

int SegmentedDownloader::threadNum() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->threads;
}

void SegmentedDownloader::setTuning(const Tuning& tuning) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->tuning = tuning;
}

void SegmentedDownloader::setExpectedSize(int64_t bytes) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->expected_size = bytes;
}

// Zero when the last download had no file error; the worker clears it at the start of each job.
int SegmentedDownloader::lastFileErrno() const { return impl_->last_errno.load(); }

std::shared_future<Result> SegmentedDownloader::start(const std::string& url, const std::string& target_utf8,
                                                      ResultCallback on_result, ProgressCallback on_progress,
                                                      SpeedCallback on_speed) {
  GlobalInit();
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  std::lock_guard<std::mutex> lk(impl_->mu);
  // A refusal settles the future at once but does not call on_result. The running download is not
  // disturbed.
  if (impl_->busy) {
    Log("download of " + url + " refused: another download is running (result 11 " +
        ResultName(kAlreadyDownloading) + ")");
    promise->set_value(kAlreadyDownloading);
    return future;
  }
  impl_->busy = true;
  // Cleared so that an earlier stop or pause does not reach the new download.
  impl_->stop_req = false;
  impl_->pause_req = false;
  impl_->state = int(State::kDownloading);
  impl_->pending = Job{url, target_utf8, std::move(on_result), std::move(on_progress), std::move(on_speed),
                       promise, impl_->threads, impl_->tuning, impl_->expected_size};
  // The thread may use the raw pointer because the destructor joins it before impl_ goes away.
  if (!impl_->worker.joinable()) impl_->worker = process::StartThread([impl = impl_.get()] { impl->WorkerMain(); });
  impl_->cv.notify_all();
  return future;
}

// Ignored when nothing runs, when a stop is under way or when already paused. The worker closes
// the connections on its next round.
void SegmentedDownloader::pause() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->busy || impl_->stop_req || impl_->state != int(State::kDownloading)) return;
  impl_->pause_req = true;
  impl_->state = int(State::kPaused);
  impl_->Wake();
}

void SegmentedDownloader::resume() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->busy || impl_->stop_req || impl_->state != int(State::kPaused)) return;
  impl_->pause_req = false;
  impl_->state = int(State::kDownloading);
  impl_->Wake();
}

// Only asks for the stop and returns; kCanceled arrives later through on_result and the future.
// Once asked for, pause() and resume() do nothing.
void SegmentedDownloader::stop() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->busy) return;
  impl_->stop_req = true;
  impl_->Wake();
}

State SegmentedDownloader::state() const { return static_cast<State>(impl_->state.load()); }

// Returns a descriptor that holds an exclusive lock on target + ".part", or -1 with errno set. The
// lock lasts until the descriptor is closed.
int LockPartFile(const std::string& target) {
  const std::string path = target + ".part";
  // A few rounds at most: each one means the holder renamed or removed the file meanwhile.
  for (int round = 0; round < 100; ++round) {
    // Made new with O_EXCL; an existing one (a killed run's, to be taken up) opened as it is.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // removed between the two opens
    }
    if (fd < 0) return -1;
    struct stat mine {};
    if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
      ::close(fd);
      // Reported for anything at this path that is not a regular file, such as a device.
      errno = EISDIR;
      return -1;
    }
    int r;
    do {
      // The lock belongs to this open() and not to the process, so two downloads of one target
      // inside a process also exclude each other.
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      // Saved because close() may change errno, and TakeLock() decides by it whether to wait.
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    struct stat now {};
    // The previous holder may have renamed or removed the file between open and flock, leaving
    // this lock on a file that no longer has the name. Only the same device and inode at the path
    // prove that the lock counts; otherwise a new round starts.
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// An empty sink brings back the lines on stderr.
void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lk(LogMutex());
  LogTarget() = std::move(sink);
}

// Takes an int so that a number outside the enum also gets a text.
const char* ResultName(int result) {
  switch (result) {
    case kSuccessed: return "succeeded";
    case kUnknown: return "unknown failure";
    case kInvalidUrl: return "invalid URL";
    case kInvalidTargetPath: return "invalid target path";
    case kInvalidThreadNum: return "invalid connection count";
    case kAlreadyDownloading: return "already downloading";
    case kCanceled: return "cancelled";
    case kRenameTmpFileFailed: return "rename of the temporary file failed";
    case kOpenIndexFileFailed: return "resume index cannot be opened";
    case kCreateTargetFileFailed: return "target cannot be created";
    case kCreateTmpFileFailed: return "temporary file cannot be created or written";
    case kUrlDifferent: return "URL differs from the resume index";
    case kSliceDownloadFailed: return "slice download failed";
    case kFetchFileInfoFailed: return "file information cannot be fetched";
    case kNotClearlyResult: return "result not clear";
    default: return "unknown result";
  }
}

}  // namespace download
