#include "impl/download_kit.h"

namespace {

class SegmentedDownloadKit final : public DownloadKit {
 public:
  explicit SegmentedDownloadKit(const download::Tuning& tuning) { kit_.setTuning(tuning); }
  bool setThreadNum(int n) override { return kit_.setThreadNum(n); }
  std::shared_future<download::Result> start(const std::string& url, const std::string& target_utf8,
                                             download::ResultCallback on_result,
                                             download::ProgressCallback on_progress,
                                             download::SpeedCallback on_speed) override {
    return kit_.start(url, target_utf8, std::move(on_result), std::move(on_progress), std::move(on_speed));
  }
  void pause() override { kit_.pause(); }
  void resume() override { kit_.resume(); }
  void stop() override { kit_.stop(); }
  download::State state() const override { return kit_.state(); }
  void setExpectedSize(int64_t bytes) override { kit_.setExpectedSize(bytes); }
  int lastFileErrno() const override { return kit_.lastFileErrno(); }

 private:
  // Held by value, so the downloader lives exactly as long as the kit that the factory's caller
  // owns.
  download::SegmentedDownloader kit_;
};

}  // namespace

std::unique_ptr<DownloadKit> MakeSegmentedDownloadKit() { return MakeTunedSegmentedDownloadKit(download::Tuning{}); }

std::unique_ptr<DownloadKit> MakeTunedSegmentedDownloadKit(const download::Tuning& tuning) {
  return std::make_unique<SegmentedDownloadKit>(tuning);
}
