#pragma once
// The segmented download kit as the engine uses it. The engine owns one kit object per Install,
// made by a factory: the real one wraps download::SegmentedDownloader; tests may hand in a kit
// of their own to drive the moments a real transfer cannot be made to hit on purpose.
//
// Threading: as download::SegmentedDownloader (every member from any thread; callbacks on the
// kit's own thread, the result callback once before the future is ready).

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/download/download.h"

class DownloadKit {
 public:
  virtual ~DownloadKit() = default;
  virtual bool setThreadNum(int n) = 0;
  virtual std::shared_future<download::Result> start(const std::string& url, const std::string& target_utf8,
                                                     download::ResultCallback on_result,
                                                     download::ProgressCallback on_progress,
                                                     download::SpeedCallback on_speed) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  virtual download::State state() const = 0;
  // As download::SegmentedDownloader; a kit of a test may leave them as they are.
  virtual void setExpectedSize(int64_t /*bytes*/) {}
  virtual int lastFileErrno() const { return 0; }
};

using DownloadKitFactory = std::function<std::unique_ptr<DownloadKit>()>;

// The kit on download::SegmentedDownloader (with the given time-outs and retries).
std::unique_ptr<DownloadKit> MakeSegmentedDownloadKit();
std::unique_ptr<DownloadKit> MakeTunedSegmentedDownloadKit(const download::Tuning& tuning);
