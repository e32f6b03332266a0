// Stand-in for the segmented download kit while its implementation is not in this tree: one
// libcurl connection on a worker thread, with the kit's contract (".part" file renamed into place,
// a progress thread that ticks while running or paused and is joined before the result callback,
// the result callback before the future, stop giving kCanceled). Linked into the engine tests
// only when platform/download has no implementation.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/download/download.h"
#include "platform/sysroot/sysroot.h"

namespace download {

namespace {
// Three threads share these fields: the caller through pause, resume and stop, the worker inside
// curl, and the ticker reading the byte counts, hence the atomics. state is 0 when idle, 1 when
// running and 2 when paused, and state() casts the number straight to State.
struct Shared {
  std::atomic<int> state{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0}, done{0};
};
}  // namespace

struct SegmentedDownloader::Impl : Shared {
  // Lets one start at a time test state and launch, so two callers cannot both find it 0.
  std::mutex mu;
  int threads = 1;
  std::thread worker;
};

SegmentedDownloader::SegmentedDownloader() : impl_(std::make_unique<Impl>()) {}
// A paused transfer ends too, because the wait in OnXfer also watches the stop flag. The join must
// come before impl_ is freed, since the worker holds a bare pointer to it.
SegmentedDownloader::~SegmentedDownloader() {
  stop();
  if (impl_->worker.joinable()) impl_->worker.join();
}
bool SegmentedDownloader::setThreadNum(int n) {
  if (n < 1 || n > 100) return false;
  impl_->threads = n;
  return true;
}
int SegmentedDownloader::threadNum() const { return impl_->threads; }
// The exchange succeeds only from 1. Marking an idle downloader as paused would make start answer
// kAlreadyDownloading.
void SegmentedDownloader::pause() {
  int expected = 1;
  impl_->state.compare_exchange_strong(expected, 2);
}
void SegmentedDownloader::resume() {
  int expected = 2;
  impl_->state.compare_exchange_strong(expected, 1);
}
void SegmentedDownloader::stop() {
  if (impl_->state != 0) impl_->stop = true;
}
State SegmentedDownloader::state() const { return static_cast<State>(impl_->state.load()); }

namespace {
size_t WriteTo(char* p, size_t s, size_t n, void* f) { return std::fwrite(p, s, n, static_cast<FILE*>(f)); }
// curl calls this on the worker thread, so sleeping here is what holds a paused transfer. A
// nonzero return makes curl abort.
int OnXfer(void* u, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* impl = static_cast<Shared*>(u);
  if (dltotal > 0) impl->total = dltotal;
  impl->done = dlnow;
  while (impl->state == 2 && !impl->stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return impl->stop ? 1 : 0;
}
}  // namespace

std::shared_future<Result> SegmentedDownloader::start(const std::string& url, const std::string& target,
                                                      ResultCallback on_result, ProgressCallback on_progress,
                                                      SpeedCallback) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->state != 0) {
    std::promise<Result> p;
    p.set_value(kAlreadyDownloading);
    return p.get_future().share();
  }
  // The last worker may be done but is still joinable, and assigning over a joinable std::thread
  // ends the process.
  if (impl_->worker.joinable()) impl_->worker.join();
  // Cleared before state becomes 1: a stop() that arrives once the run counts as started is then
  // kept.
  impl_->stop = false;
  impl_->total = impl_->done = 0;
  impl_->state = 1;
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  impl_->worker = std::thread([impl = impl_.get(), url, target, on_result, on_progress, promise] {
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
      while (ticking) {
        if (on_progress) on_progress(impl->total, impl->done);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    });
    const std::string part = target + ".part";
    Result r = kCreateTmpFileFailed;
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteTo);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnXfer);
      // OnXfer casts the void pointer back to Shared*, so the conversion from Impl* has to happen
      // here.
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<Shared*>(impl));
      // Without this, the body of a 404 answer would be saved as the target and count as success.
      curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
      const std::string ca = sysroot::Setting("ca_bundle");
      if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      const CURLcode rc = curl_easy_perform(c);
      curl_easy_cleanup(c);
      std::fclose(f);
      std::error_code ec;
      if (rc == CURLE_OK) {
        std::filesystem::rename(part, target, ec);
        r = ec ? kRenameTmpFileFailed : kSuccessed;
      } else {
        // The stop flag is tested first because an abort from OnXfer is also a curl error. A
        // stopped run leaves its part file, while a failed one removes it.
        r = impl->stop ? kCanceled : (rc == CURLE_HTTP_RETURNED_ERROR ? kFetchFileInfoFailed : kSliceDownloadFailed);
        if (!impl->stop) std::filesystem::remove(part, ec);
      }
    }
    ticking = false;
    ticker.join();
    // Idle before the result is told, so a caller woken by the future can start again at once.
    impl->state = 0;
    if (on_result) on_result(r);
    promise->set_value(r);
  });
  return future;
}

const char* ResultName(int result) { return result == 0 ? "SUCCESSED" : result == 12 ? "CANCELED" : "FAILED"; }

}  // namespace download
