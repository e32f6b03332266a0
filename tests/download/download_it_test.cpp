// The segmented download kit against the loopback HTTPS server: whole downloads with one and many
// connections, stop and resume, pause, the server's faults, prompt stops, TLS and the promises
// about the order of callbacks; and downloads of one target by two processes, or by a process
// that is killed (the fixture program download_child).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http_functions.h"
#include "common/utils/text.h"
#include "platform/download/download.h"
#include "support/api_server.h"
#include "support/child_process.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using download::Result;
using download::SegmentedDownloader;
using download::State;

constexpr size_t kMiB = 1 << 20;

// The kit's log lines, collected for one test.
class LogCapture {
 public:
  // Installs a sink for the whole process. The kit may log from its own threads, so the lines are
  // guarded by the mutex.
  LogCapture() {
    download::SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(line);
    });
  }
  // The sink holds a pointer to this object and must be gone before the lines are. Clearing it
  // does not bring back an earlier capture's sink, so of two nested captures the outer one
  // collects nothing more.
  ~LogCapture() { download::SetLogSink(nullptr); }
  bool Has(const std::string& part) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One start() with every callback watched: the result callback's count and value, the progress
// ticks (and any that came after the result), and the threads they ran on.
struct Watched {
  // Atomic because the callbacks run on the kit's threads while the test thread reads.
  std::atomic<int> results{0};
  std::atomic<int> result_value{-1};
  std::atomic<int> ticks{0};
  std::atomic<int> ticks_after_result{0};
  std::atomic<int> ticks_on_caller{0};
  std::atomic<int64_t> total{-1};
  std::atomic<int64_t> downloaded{0};
  // Counts ticks that reported fewer bytes than the tick before; a retry or takeover that lowered
  // the progress would show up here.
  std::atomic<int64_t> went_back{0};
  // Taken when the object is constructed, so it has to be created on the thread that calls Start
  // for ticks_on_caller to mean anything.
  std::thread::id caller = std::this_thread::get_id();
  std::shared_future<Result> future;

  // The callbacks hold a pointer to this object, so it must stay in place until the download has
  // ended; Wait covers that. A start that is refused at once because another runs calls neither
  // callback.
  void Start(SegmentedDownloader& kit, const std::string& url, const std::string& target) {
    future = kit.start(
        url, target,
        [this](Result r) {
          // The value is stored before the count goes up, so whoever sees a count above 0 also
          // finds the value set.
          result_value = r;
          ++results;
        },
        [this](int64_t t, int64_t d) {
          // Checked before the tick is recorded, so a tick that arrives after the result counts as
          // late even if its numbers are right.
          if (results.load() > 0) ++ticks_after_result;
          if (std::this_thread::get_id() == caller) ++ticks_on_caller;
          if (d < downloaded.load()) ++went_back;
          total = t;
          downloaded = d;
          ++ticks;
        },
        nullptr);
  }
  // Waits for the future and checks the promises that hold for every download.
  Result Wait(std::chrono::seconds limit = 120s) {
    EXPECT_EQ(future.wait_for(limit), std::future_status::ready) << "the download did not end";
    Result r = future.get();
    EXPECT_EQ(results.load(), 1) << "the result callback must have run once before the future was ready";
    EXPECT_EQ(result_value.load(), r);
    // Progress ticks come every 150 ms, so two intervals are 300 ms; a timer still alive after the
    // result would tick within this sleep and fail the checks below.
    std::this_thread::sleep_for(400ms);  // longer than two progress intervals
    EXPECT_EQ(ticks_after_result.load(), 0);
    EXPECT_EQ(results.load(), 1);
    EXPECT_EQ(ticks_on_caller.load(), 0);
    return r;
  }
  // Returns false once the limit passes or the download ends short of n bytes, so a failed
  // download does not hold the test for the full minute.
  bool WaitForBytes(int64_t n, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (downloaded.load() < n) {
      if (std::chrono::steady_clock::now() > end || results.load() > 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    api_.Configure(root_);
    target_ = (root_.path() / "dl" / "package.7z").string();
  }
  void ExpectNothingLeft() {
    EXPECT_FALSE(fs::exists(target_)) << "the target must never hold a partial file";
    EXPECT_FALSE(fs::exists(target_ + ".part"));
    EXPECT_FALSE(fs::exists(target_ + ".part.idx"));
  }
  void ExpectOnly(const std::string& bytes) {
    EXPECT_TRUE(ReadFile(target_) == bytes) << "the target differs from the served file";
    EXPECT_FALSE(fs::exists(target_ + ".part"));
    EXPECT_FALSE(fs::exists(target_ + ".part.idx"));
  }
  // Starts a download of path with that many connections and stops it once `bytes` have
  // arrived, as a user would; the kit must end cancelled. The bytes it had at the stop.
  void StopPartWay(const std::string& path, int connections, int64_t bytes, int64_t* at_stop = nullptr) {
    SegmentedDownloader kit;
    ASSERT_TRUE(kit.setThreadNum(connections));
    Watched w;
    w.Start(kit, api_.Url(path), target_);
    ASSERT_TRUE(w.WaitForBytes(bytes)) << log_.All();
    kit.stop();
    ASSERT_EQ(w.Wait(), download::kCanceled) << log_.All();
    if (at_stop) *at_stop = w.downloaded.load();
  }
  static download::Tuning Quick() {
    download::Tuning t;
    t.stall_seconds = 1;
    t.slice_retries = 2;
    t.retry_backoff_ms = 10;
    t.low_speed_bytes = 4096;
    t.low_speed_seconds = 2;
    return t;
  }

  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  LogCapture log_;
  std::string target_;
};

TEST_F(DownloadTest, WholeFileIsByteIdenticalWithOneAndEightConnections) {
  const std::string bytes = RandomBytes(64 * kMiB, 12);
  api_.AddFile("/pkg/a.7z", bytes);
  // Slow enough that a progress tick (every 150 ms) falls within the transfer on a fast build too.
  ApiServer::Faults paced;
  paced.rate_limit = 32 * kMiB;
  api_.SetFaults("/pkg/a.7z", paced);
  for (int n : {1, 8}) {
    SCOPED_TRACE("connections " + std::to_string(n));
    // Removes the first round's file, so that the round with eight connections cannot pass on what
    // the round with one left behind.
    fs::remove(target_);
    api_.ClearRequests();
    SegmentedDownloader kit;
    ASSERT_TRUE(kit.setThreadNum(n));
    Watched w;
    w.Start(kit, api_.Url("/pkg/a.7z"), target_);
    ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
    ExpectOnly(bytes);
    EXPECT_EQ(kit.state(), State::kStopped);
    EXPECT_GT(w.ticks.load(), 0);
    EXPECT_EQ(w.total.load(), int64_t(bytes.size()));
    EXPECT_EQ(w.went_back.load(), 0);

    // A ranged probe, then one ranged GET per connection; never a compressed representation.
    auto reqs = api_.RequestsTo("/pkg/a.7z");
    ASSERT_FALSE(reqs.empty());
    // The probe asks for the first byte alone; a 206 answer states the full size in its
    // Content-Range header.
    EXPECT_EQ(reqs[0].Header("Range"), "bytes=0-0");
    size_t ranged = 0;
    for (const auto& r : reqs) {
      // Byte ranges count within the representation that is sent, so a compressed answer would not
      // match the offsets of the plain file.
      EXPECT_FALSE(r.HasHeader("Accept-Encoding"));
      EXPECT_EQ(r.method, "GET");
      if (r.HasHeader("Range")) ++ranged;
    }
    // A lower bound: eight connections give at least 1 + 8 = 9 ranged requests, and more when an
    // idle connection takes over part of another's slice.
    EXPECT_GE(ranged, size_t(n) + 1);
  }
}

TEST_F(DownloadTest, RestartAfterStopFetchesOnlyTheRest) {
  const std::string bytes = RandomBytes(64 * kMiB, 13);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults slow;
  slow.rate_limit = 8 * kMiB;
  api_.SetFaults("/pkg/a.7z", slow);
  int64_t at_stop = 0;
  {
    ASSERT_NO_FATAL_FAILURE(StopPartWay("/pkg/a.7z", 4, int64_t(bytes.size() / 2), &at_stop));
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_TRUE(fs::exists(target_ + ".part"));
    EXPECT_TRUE(fs::exists(target_ + ".part.idx"));
  }
  api_.ClearFaults();
  const uint64_t before = api_.BodyBytesSent();
  SegmentedDownloader kit;
  ASSERT_TRUE(kit.setThreadNum(4));
  Watched w;
  w.Start(kit, api_.Url("/pkg/a.7z"), target_);
  ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
  ExpectOnly(bytes);
  const uint64_t second = api_.BodyBytesSent() - before;
  // The rest, the probe's byte, and what a connection sent past the end of a slice that another
  // connection took over (at most a few socket buffers).
  EXPECT_LE(second, bytes.size() - uint64_t(at_stop) + 1 + 8 * kMiB);
  EXPECT_LT(second, bytes.size() * 3 / 4);
  EXPECT_TRUE(log_.Has("resuming " + api_.Url("/pkg/a.7z"))) << log_.All();
}

// One connection, then four (the idle three take over halves of the one slice left), then two:
// each start takes up what the last one left, and the file arrives whole about once.
TEST_F(DownloadTest, ResumeWorksAcrossConnectionCountsAndSharedSlices) {
  const std::string bytes = RandomBytes(32 * kMiB, 22);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults slow;
  slow.rate_limit = 4 * kMiB;
  api_.SetFaults("/pkg/a.7z", slow);
  const struct {
    int connections;
    size_t stop_at;  // bytes; 0: run to the end
  } runs[] = {{1, 8 * kMiB}, {4, 20 * kMiB}, {2, 0}};
  for (const auto& run : runs) {
    SCOPED_TRACE("connections " + std::to_string(run.connections));
    // Each run has its own downloader, so the index on disk alone carries the slices from one
    // connection count to the next.
    SegmentedDownloader kit;
    ASSERT_TRUE(kit.setThreadNum(run.connections));
    Watched w;
    w.Start(kit, api_.Url("/pkg/a.7z"), target_);
    if (run.stop_at) {
      ASSERT_TRUE(w.WaitForBytes(int64_t(run.stop_at))) << log_.All();
      kit.stop();
      ASSERT_EQ(w.Wait(), download::kCanceled);
      EXPECT_FALSE(fs::exists(target_));
    } else {
      api_.ClearFaults();
      ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
    }
  }
  ExpectOnly(bytes);
  // Covers all three runs, as the server is new for this test: the file once, one probe byte per
  // run, and 8 MiB for bytes sent past a slice that was taken over.
  EXPECT_LE(api_.BodyBytesSent(), bytes.size() + 3 + 8 * kMiB);
  // The kit would log this on rejecting an index. Its absence shows that the resumes took the
  // index as it was, even after slices had been split.
  EXPECT_FALSE(log_.Has("does not describe the file")) << log_.All();
}

TEST_F(DownloadTest, ResumeFilesOfAnotherCopyAreNotUsed) {
  const std::string old_bytes = RandomBytes(16 * kMiB, 14);
  const std::string new_bytes = RandomBytes(16 * kMiB, 15);  // same size, another ETag
  api_.AddFile("/pkg/a.7z", old_bytes);
  ApiServer::Faults slow;
  slow.rate_limit = 2 * kMiB;
  api_.SetFaults("/pkg/a.7z", slow);
  ASSERT_NO_FATAL_FAILURE(StopPartWay("/pkg/a.7z", 2, int64_t(2 * kMiB)));
  api_.ClearFaults();
  api_.AddFile("/pkg/a.7z", new_bytes);
  SegmentedDownloader kit;
  ASSERT_TRUE(kit.setThreadNum(2));
  Watched w;
  w.Start(kit, api_.Url("/pkg/a.7z"), target_);
  ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
  ExpectOnly(new_bytes);
  EXPECT_TRUE(log_.Has("is for another copy of the file")) << log_.All();
}

TEST_F(DownloadTest, PauseKeepsTickingAndResumeCompletes) {
  const std::string bytes = RandomBytes(16 * kMiB, 16);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults slow;
  slow.rate_limit = 4 * kMiB;
  api_.SetFaults("/pkg/a.7z", slow);
  SegmentedDownloader kit;
  ASSERT_TRUE(kit.setThreadNum(3));
  Watched w;
  w.Start(kit, api_.Url("/pkg/a.7z"), target_);
  ASSERT_TRUE(w.WaitForBytes(int64_t(kMiB))) << log_.All();
  kit.pause();
  EXPECT_EQ(kit.state(), State::kPaused);
  std::this_thread::sleep_for(500ms);  // the transfers are gone by now
  const int ticks = w.ticks.load();
  const int64_t held = w.downloaded.load();
  std::this_thread::sleep_for(700ms);
  // At one tick per 150 ms, 700 ms hold about four; asking for two leaves room for a slow machine.
  EXPECT_GE(w.ticks.load() - ticks, 2) << "progress must keep ticking while paused";
  EXPECT_EQ(w.downloaded.load(), held) << "nothing may arrive while paused";
  // Shows that the pause fell within the transfer. With the file already complete, an unchanged
  // byte count would prove nothing.
  EXPECT_LT(held, int64_t(bytes.size()));
  EXPECT_TRUE(fs::exists(target_ + ".part.idx")) << "a pause writes the resume index";
  kit.resume();
  EXPECT_EQ(kit.state(), State::kDownloading);
  // Lifted after the resume so that the rest need not arrive at the slow pace.
  api_.ClearFaults();
  ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
  ExpectOnly(bytes);
}

// Faults of the server, each with the result, the log line and what lies at the target after.
TEST_F(DownloadTest, ServerFaultsEndWithTheirOwnResult) {
  struct Case {
    const char* name;
    ApiServer::Faults faults;
    Result expect;
    const char* log;
    int stall_seconds = 1;
  };
  ApiServer::Faults ignore_all;
  ignore_all.ignore_range = true;
  ApiServer::Faults ignore_slices = ignore_all;
  ignore_slices.skip = 1;  // the probe still gets its 206
  ApiServer::Faults drop_always;
  drop_always.drop = ApiServer::Drop::MidBody;
  drop_always.skip = 1;
  ApiServer::Faults drop_once = drop_always;
  drop_once.times = 1;
  ApiServer::Faults not_found;
  not_found.status = 404;
  ApiServer::Faults ranged_500;
  ranged_500.status = 500;
  ranged_500.ranged_only = true;
  ApiServer::Faults slices_500 = ranged_500;
  slices_500.skip = 1;
  ApiServer::Faults stall;
  stall.stall = 30s;
  stall.stall_at = ApiServer::StallAt::MidBody;
  stall.skip = 1;
  ApiServer::Faults probe_500_once;
  probe_500_once.status = 500;
  probe_500_once.ranged_only = true;
  probe_500_once.times = 1;
  // Every answer is the whole file from byte 0, cut after half of it (2 MiB): each retry gets
  // as far as the one before and no further.
  ApiServer::Faults no_ranges_cut;
  no_ranges_cut.ignore_range = true;
  no_ranges_cut.drop = ApiServer::Drop::MidBody;
  // Bytes keep coming (1 KiB each half second, so never a stall) but far too slowly.
  ApiServer::Faults trickle;
  trickle.rate_limit = 2048;
  trickle.skip = 1;
  const Case cases[] = {
      {"server ignores Range", ignore_all, download::kSuccessed, "ignores Range"},
      {"200 to a slice request", ignore_slices, download::kSuccessed, "answered 200 to a request for bytes"},
      {"drop mid-slice every time", drop_always, download::kSliceDownloadFailed, "retry 2 of 2"},
      {"drop mid-slice once", drop_once, download::kSuccessed, "retry 1 of 2"},
      {"404", not_found, download::kFetchFileInfoFailed, "size probe answered HTTP 404"},
      {"500 on ranged requests", ranged_500, download::kFetchFileInfoFailed, "size probe answered HTTP 500"},
      {"500 on slice requests", slices_500, download::kSliceDownloadFailed, "failed: answer HTTP 500"},
      {"stall mid-slice", stall, download::kSliceDownloadFailed, "no data for 1 s"},
      {"500 once on the probe", probe_500_once, download::kSuccessed, "size probe answered HTTP 500"},
      {"no ranges, every answer cut at the same place", no_ranges_cut, download::kSliceDownloadFailed,
       "retry 2 of 2"},
      // A stall time well above the gaps, so that only the low-speed limit can end it.
      {"a trickle of 2 KiB/s", trickle, download::kSliceDownloadFailed, "under 4096 bytes/s", 5},
  };
  const std::string bytes = RandomBytes(4 * kMiB, 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    fs::remove(target_);
    api_.AddFile("/pkg/a.7z", bytes);
    api_.ClearFaults();
    api_.SetFaults("/pkg/a.7z", c.faults);
    SegmentedDownloader kit;
    download::Tuning tuning = Quick();
    tuning.stall_seconds = c.stall_seconds;
    kit.setTuning(tuning);
    ASSERT_TRUE(kit.setThreadNum(4));
    Watched w;
    w.Start(kit, api_.Url("/pkg/a.7z"), target_);
    EXPECT_EQ(w.Wait(30s), c.expect) << log.All();
    EXPECT_TRUE(log.Has(c.log)) << log.All();
    if (c.expect == download::kSuccessed) {
      ExpectOnly(bytes);
    } else {
      ExpectNothingLeft();
      EXPECT_TRUE(log.Has("(result " + std::to_string(c.expect) + " ")) << log.All();
      EXPECT_TRUE(log.Has(api_.Url("/pkg/a.7z"))) << log.All();
    }
  }
}

TEST_F(DownloadTest, StopEndsPromptlyInEveryState) {
  struct Case {
    const char* name;
    // Empty for the paused case, which uses a slow transfer in place of a stall.
    std::optional<ApiServer::StallAt> stall;
    bool pause_first;
  };
  const Case cases[] = {
      {"stalled before the probe's answer", ApiServer::StallAt::BeforeHead, false},
      {"stalled in the middle of the slices", ApiServer::StallAt::MidBody, false},
      {"paused", std::nullopt, true},
  };
  const std::string bytes = RandomBytes(8 * kMiB, 18);
  api_.AddFile("/pkg/a.7z", bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target_);
    api_.ClearFaults();
    api_.ClearRequests();
    ApiServer::Faults f;
    if (c.stall) {
      f.stall = 60s;
      f.stall_at = *c.stall;
      // To stall the slices, the probe has to get through first; to stall before the answer, the
      // probe itself must be hit.
      f.skip = *c.stall == ApiServer::StallAt::MidBody ? 1 : 0;
    } else {
      f.rate_limit = kMiB;
    }
    api_.SetFaults("/pkg/a.7z", f);
    SegmentedDownloader kit;  // default time-outs: only stop() can end these
    ASSERT_TRUE(kit.setThreadNum(4));
    Watched w;
    w.Start(kit, api_.Url("/pkg/a.7z"), target_);
    // Five requests are the probe and four slices, so all connections are waiting on the server.
    // In the other cases the first request is enough; an empty optional compares unequal and gives
    // 1 as well.
    ASSERT_TRUE(api_.WaitForRequests(c.stall == ApiServer::StallAt::MidBody ? 5 : 1, 30s));
    if (c.pause_first) {
      // Waits for the first byte so that the pause lands in the slices and not in the probe.
      ASSERT_TRUE(w.WaitForBytes(1));
      kit.pause();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kit.state(), c.pause_first ? State::kPaused : State::kDownloading);
    // stop() from a thread of its own, as the installer's message handlers call it.
    const auto t0 = std::chrono::steady_clock::now();
    // Joined at once, so the time measured from t0 includes stop() itself; a stop() that blocked
    // would break the limit as much as a late result.
    std::thread([&kit] { kit.stop(); }).join();
    ASSERT_EQ(w.future.wait_for(1s), std::future_status::ready) << "stop must end the download well under a second";
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(w.Wait(), download::kCanceled);
    EXPECT_EQ(kit.state(), State::kStopped);
    EXPECT_FALSE(fs::exists(target_));
    // A second stop must be harmless, since a caller cannot know whether the download has just
    // ended by itself.
    kit.stop();  // idle: nothing happens
    EXPECT_EQ(kit.state(), State::kStopped);
  }
}

TEST_F(DownloadTest, CertificateOfAnotherCaIsRefused) {
  TestCa other;
  // The kit now trusts an authority that did not sign the server's certificate, so verification
  // has to fail.
  root_.SetSetting("ca_bundle", other.cert().string());
  api_.AddFile("/pkg/a.7z", RandomBytes(kMiB, 19));
  SegmentedDownloader kit;
  kit.setTuning(Quick());
  Watched w;
  w.Start(kit, api_.Url("/pkg/a.7z"), target_);
  EXPECT_EQ(w.Wait(), download::kFetchFileInfoFailed) << log_.All();
  EXPECT_TRUE(log_.Has("size probe failed: SSL peer certificate")) << log_.All();
  EXPECT_GE(api_.HandshakeFailures(), 1u);
  // The handshake fails before any HTTP is sent, so the server sees failed handshakes but no
  // request for the file.
  EXPECT_EQ(api_.RequestCount("/pkg/a.7z"), 0u);
  ExpectNothingLeft();
}

TEST_F(DownloadTest, RedirectsAreFollowedToHttpsOnly) {
  const std::string bytes = RandomBytes(3 * kMiB, 20);
  api_.AddFile("/pkg/a.7z", bytes);
  const std::string port = std::to_string(api_.port());
  api_.SetReply("/to-https", ApiServer::Reply(302, "", "", {{"Location", api_.Url("/pkg/a.7z")}}));
  // Points at the same host, port and file, so what sets this target apart from the accepted one
  // is its scheme.
  api_.SetReply("/to-http", ApiServer::Reply(302, "", "", {{"Location", "http://127.0.0.1:" + port + "/pkg/a.7z"}}));
  {
    SegmentedDownloader kit;
    kit.setThreadNum(3);
    Watched w;
    w.Start(kit, api_.Url("/to-https"), target_);
    ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
    ExpectOnly(bytes);
    // With three connections, sending the slices to the original address would have raised this
    // count above 1.
    EXPECT_EQ(api_.RequestCount("/to-https"), 1u) << "the slices go to where the probe was sent";
  }
  fs::remove(target_);
  SegmentedDownloader kit;
  kit.setTuning(Quick());
  Watched w;
  w.Start(kit, api_.Url("/to-http"), target_);
  EXPECT_EQ(w.Wait(), download::kFetchFileInfoFailed) << log_.All();
  EXPECT_TRUE(log_.Has("size probe failed")) << log_.All();
  ExpectNothingLeft();
}

TEST_F(DownloadTest, RequestsTheKitRefusesOrAnswersAtOnce) {
  api_.AddFile("/pkg/empty.7z", "");
  SegmentedDownloader kit;
  EXPECT_EQ(kit.threadNum(), 1);
  // The accepted range is 1 to 100. A refused value leaves the earlier setting in place: 1 here,
  // and 100 after the attempt with 1000.
  for (int bad : {0, -3, 101}) EXPECT_FALSE(kit.setThreadNum(bad));
  EXPECT_EQ(kit.threadNum(), 1);
  EXPECT_TRUE(kit.setThreadNum(100));
  EXPECT_FALSE(kit.setThreadNum(1000));
  EXPECT_EQ(kit.threadNum(), 100);

  // Sets up targets that fail at different stages: a folder where the file should go, a plain file
  // where a parent folder is needed, and a folder holding the name of the temporary file.
  fs::create_directories(root_.path() / "adir");
  WriteFile(root_.path() / "afile", "x");                      // no folder can be made under it
  fs::create_directories(root_.path() / "blocked" / "p.7z.part");  // the temporary file's name is taken
  struct Case {
    std::string url, target;
    Result expect;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/a.7z", target_, download::kInvalidUrl},
      {"not a url", target_, download::kInvalidUrl},
      {api_.Url("/pkg/empty.7z"), (root_.path() / "adir").string(), download::kInvalidTargetPath},
      {api_.Url("/pkg/empty.7z"), "", download::kInvalidTargetPath},
      {api_.Url("/pkg/empty.7z"), (root_.path() / "afile" / "x.7z").string(), download::kCreateTargetFileFailed},
      {api_.Url("/pkg/empty.7z"), (root_.path() / "blocked" / "p.7z").string(), download::kCreateTmpFileFailed},
      {api_.Url("/pkg/empty.7z"), target_, download::kSuccessed},  // an empty file is a file
  };
  // One downloader serves all the cases in turn, so each failure must also leave it ready for
  // another start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.target);
    Watched w;
    w.Start(kit, c.url, c.target);
    EXPECT_EQ(w.Wait(), c.expect) << log_.All();
  }
  EXPECT_TRUE(fs::exists(target_));
  // A size of 0 leaves no bytes to request, yet the target must still be created.
  EXPECT_EQ(fs::file_size(target_), 0u);
  EXPECT_TRUE(log_.Has("not an http or https URL"));

  // A second start() while one runs: a ready future, no callback.
  ApiServer::Faults stall;
  stall.stall = 60s;
  api_.AddFile("/pkg/b.7z", RandomBytes(kMiB, 21));
  api_.SetFaults("/pkg/b.7z", stall);
  Watched first;
  first.Start(kit, api_.Url("/pkg/b.7z"), target_ + "2");
  Watched second;
  second.Start(kit, api_.Url("/pkg/b.7z"), target_ + "3");
  ASSERT_EQ(second.future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.future.get(), download::kAlreadyDownloading);
  // Wait is not used for the second start because it demands exactly one result callback, and a
  // refused start makes none.
  EXPECT_EQ(second.results.load(), 0);
  kit.stop();
  // The first download must be unharmed by the refused start: it runs until the stop and reports
  // its own result once.
  EXPECT_EQ(first.Wait(), download::kCanceled);
}

// ---- What the server says about the file --------------------------------------------------

// A file served by a handler, with single ranges "bytes=a-b" and the given extra headers.
ApiServer::Reply RangedReply(const RecordedRequest& r, const std::string& bytes,
                             std::vector<std::pair<std::string, std::string>> headers) {
  const std::string range = r.Header("Range");
  if (range.rfind("bytes=", 0) != 0) return ApiServer::Reply(200, bytes, "application/octet-stream", headers);
  const size_t dash = range.find('-');
  const uint64_t first = std::stoull(range.substr(6, dash - 6));
  const uint64_t last = std::min<uint64_t>(std::stoull(range.substr(dash + 1)), bytes.size() - 1);
  headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(bytes.size()));
  return ApiServer::Reply(206, bytes.substr(first, last - first + 1), "application/octet-stream", headers);
}

// A validator is opaque bytes: one that is not UTF-8 goes into the resume index like any other,
// and a stopped download still resumes with it.
TEST_F(DownloadTest, ValidatorsThatAreNotUtf8StillResume) {
  const std::string bytes = RandomBytes(8 * kMiB, 31);
  const std::vector<std::pair<std::string, std::string>> validators = {
      {"ETag", "\"v\xff\xfe-1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 \xc3("}};
  api_.SetHandler("/pkg/odd.7z", [&](const RecordedRequest& r) { return RangedReply(r, bytes, validators); });
  ApiServer::Faults slow;
  slow.rate_limit = 2 * kMiB;
  api_.SetFaults("/pkg/odd.7z", slow);
  {
    ASSERT_NO_FATAL_FAILURE(StopPartWay("/pkg/odd.7z", 2, int64_t(2 * kMiB)));
    EXPECT_TRUE(fs::exists(target_ + ".part.idx"));
  }
  api_.ClearFaults();
  SegmentedDownloader kit;
  ASSERT_TRUE(kit.setThreadNum(2));
  Watched w;
  w.Start(kit, api_.Url("/pkg/odd.7z"), target_);
  ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
  ExpectOnly(bytes);
  EXPECT_TRUE(log_.Has("resuming " + api_.Url("/pkg/odd.7z"))) << log_.All();
}

// The caller's size is the size: a server that gives another one is refused at its first answer,
// before any room is reserved or a slice asked for; a stream of unknown length stops at it.
TEST_F(DownloadTest, ServerSizeOtherThanTheExpectedIsRefusedBeforeReserving) {
  const int64_t expected = 5 * 1000 * 1000;
  const std::string huge = std::to_string(int64_t(1) << 30);  // 1 GiB
  api_.SetHandler("/pkg/big.7z", [&](const RecordedRequest&) {
    return ApiServer::Reply(206, "x", "application/octet-stream", {{"Content-Range", "bytes 0-0/" + huge}});
  });
  // No ranges and no length: the stream would run for ever.
  api_.SetHandler("/pkg/endless.7z", [&](const RecordedRequest&) {
    ApiServer::Reply r(200, RandomBytes(8 * kMiB, 32), "application/octet-stream");
    r.chunked = true;
    return r;
  });
  const struct {
    const char* path;
    const char* log;
  } cases[] = {{"/pkg/big.7z", "server gives 1073741824 bytes where 5000000 were expected"},
               {"/pkg/endless.7z", "answer longer than the expected 5000000 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    api_.ClearRequests();
    SegmentedDownloader kit;
    kit.setTuning(Quick());
    kit.setThreadNum(4);
    kit.setExpectedSize(expected);
    Watched w;
    w.Start(kit, api_.Url(c.path), target_);
    const Result r = w.Wait(30s);
    EXPECT_NE(r, download::kSuccessed);
    EXPECT_TRUE(log.Has(c.log)) << log.All();
    ExpectNothingLeft();
    if (std::string(c.path) == "/pkg/big.7z") {
      EXPECT_EQ(r, download::kFetchFileInfoFailed);
      EXPECT_EQ(api_.RequestCount(c.path), 1u) << "only the probe";
    }
  }
  // The expected size itself is taken.
  const std::string bytes = RandomBytes(size_t(expected), 33);
  api_.AddFile("/pkg/right.7z", bytes);
  SegmentedDownloader kit;
  kit.setThreadNum(4);
  kit.setExpectedSize(expected);
  Watched w;
  w.Start(kit, api_.Url("/pkg/right.7z"), target_);
  ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
  ExpectOnly(bytes);
}

// The index's temporary file has a fixed name: a link put there is never written through.
TEST_F(DownloadTest, IndexTemporaryFileIsNeverWrittenThroughALink) {
  const std::string bytes = RandomBytes(8 * kMiB, 34);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults slow;
  slow.rate_limit = 2 * kMiB;
  api_.SetFaults("/pkg/a.7z", slow);
  const fs::path victim = root_.path() / "victim.txt";
  WriteFile(victim, "keep me");
  fs::create_directories(fs::path(target_).parent_path());
  fs::create_symlink(victim, target_ + ".part.idx.tmp");
  ASSERT_NO_FATAL_FAILURE(StopPartWay("/pkg/a.7z", 2, int64_t(kMiB)));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(target_ + ".part.idx.tmp"));
  EXPECT_NE(ReadFile(target_ + ".part.idx").find("\"slices\""), std::string::npos) << "the index was written";
}

// ---- Two processes, one target ----------------------------------------------------------------

class TwoProcessTest : public DownloadTest {
 protected:
  // A download by another process; returns once its first bytes arrived.
  std::unique_ptr<ChildProcess> OtherProcess(const std::string& url, int connections = 1) {
    auto child = std::make_unique<ChildProcess>(FixturePath("download_child"),
                                                std::vector<std::string>{"kit", url, target_, std::to_string(connections)});
    EXPECT_GT(child->pid(), 0);
    EXPECT_EQ(child->ReadLine(30s).value_or("(nothing)"), "bytes");
    return child;
  }
  // Requests that this process's kit made (its URL carries "?from=second").
  size_t SecondsRequests(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : api_.RequestsTo(path)) n += r.query == "from=second";
    return n;
  }
};

// The case: a second installer's download of a package that another one is downloading
// waits for it and takes the finished file; it asks the server for nothing, and the first one's
// rename and file are untouched.
TEST_F(TwoProcessTest, SecondDownloadWaitsAndTakesTheFinishedFile) {
  const std::string bytes = RandomBytes(24 * kMiB, 35);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults paced;
  paced.rate_limit = 8 * kMiB;
  api_.SetFaults("/pkg/a.7z", paced);
  auto first = OtherProcess(api_.Url("/pkg/a.7z"), 1);

  SegmentedDownloader kit;
  ASSERT_TRUE(kit.setThreadNum(4));
  kit.setExpectedSize(int64_t(bytes.size()));
  Watched w;
  w.Start(kit, api_.Url("/pkg/a.7z?from=second"), target_);
  EXPECT_EQ(first->ReadLine(60s).value_or("(nothing)"), "result 0");
  EXPECT_EQ(first->Wait(), 0);
  ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
  ExpectOnly(bytes);
  EXPECT_FALSE(fs::exists(target_ + ".part.idx.tmp"));
  EXPECT_TRUE(log_.Has("another process is downloading " + target_)) << log_.All();
  EXPECT_TRUE(log_.Has("taking it")) << log_.All();
  EXPECT_EQ(SecondsRequests("/pkg/a.7z"), 0u) << "the second download never adopts the first one's files";
}

// The lock dies with its holder: a killed download's resume files are taken up by the next one.
TEST_F(TwoProcessTest, KilledDownloadsFilesAreResumed) {
  const std::string bytes = RandomBytes(24 * kMiB, 36);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults paced;
  paced.rate_limit = kMiB;
  api_.SetFaults("/pkg/a.7z", paced);
  auto first = OtherProcess(api_.Url("/pkg/a.7z"), 4);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(target_ + ".part.idx") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1500ms);  // the index has been written again with some progress
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  api_.ClearFaults();
  SegmentedDownloader kit;
  ASSERT_TRUE(kit.setThreadNum(4));
  Watched w;
  w.Start(kit, api_.Url("/pkg/a.7z"), target_);
  ASSERT_EQ(w.Wait(), download::kSuccessed) << log_.All();
  ExpectOnly(bytes);
  EXPECT_TRUE(log_.Has("resuming ")) << log_.All();
  EXPECT_FALSE(log_.Has("another process")) << log_.All();
}

// The wait is bounded: after it the second download fails with "already downloading" and the
// first one's files are as they were; a stop ends the wait at once; the single-connection
// requester also leaves them alone (Windows error 32, a sharing violation).
TEST_F(TwoProcessTest, WaitIsBoundedAndLeavesTheOtherDownloadAlone) {
  const std::u16string win_target = u"C:\\dl\\package.7z";
  target_ = root_.Native(utils::WideToUtf8(win_target)).string();
  const std::string bytes = RandomBytes(8 * kMiB, 37);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults stall;
  stall.stall = 60s;
  stall.stall_at = ApiServer::StallAt::MidBody;
  stall.skip = 1;
  api_.SetFaults("/pkg/a.7z", stall);
  auto first = OtherProcess(api_.Url("/pkg/a.7z"), 2);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(target_ + ".part.idx") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Half of each slice came before the stall; the index has it a second later, then stays.
  std::this_thread::sleep_for(1500ms);
  const std::string index = ReadFile(target_ + ".part.idx");
  ASSERT_FALSE(index.empty());
  struct stat part_before {};
  ASSERT_EQ(::stat((target_ + ".part").c_str(), &part_before), 0);

  download::Tuning tuning = Quick();
  tuning.lock_wait_seconds = 1;
  {
    SegmentedDownloader kit;
    kit.setTuning(tuning);
    ASSERT_TRUE(kit.setThreadNum(2));
    Watched w;
    const auto t0 = std::chrono::steady_clock::now();
    w.Start(kit, api_.Url("/pkg/a.7z?from=second"), target_);
    EXPECT_EQ(w.Wait(), download::kAlreadyDownloading) << log_.All();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  {
    tuning.lock_wait_seconds = 60;
    SegmentedDownloader kit;
    kit.setTuning(tuning);
    Watched w;
    w.Start(kit, api_.Url("/pkg/a.7z?from=second"), target_);
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    kit.stop();
    ASSERT_EQ(w.future.wait_for(1s), std::future_status::ready) << "a stop ends the wait";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(w.Wait(), download::kCanceled);
  }
  HttpResult fallback = WinHttpDownload(api_.Url("/pkg/a.7z?from=second"), win_target);
  EXPECT_EQ(fallback.error_code, 32);

  EXPECT_EQ(SecondsRequests("/pkg/a.7z"), 1u) << "only the requester's, which it then dropped";
  EXPECT_EQ(ReadFile(target_ + ".part.idx"), index);
  struct stat part_after {};
  ASSERT_EQ(::stat((target_ + ".part").c_str(), &part_after), 0);
  EXPECT_EQ(part_after.st_ino, part_before.st_ino);
  EXPECT_EQ(part_after.st_size, part_before.st_size);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(::kill(first->pid(), 0), 0) << "the first download still runs";
}

// ---- Kills during the single-connection download ------------------------------------------------

// Each kill of the requester's download leaves at most its one fixed-name part file, which the
// next download of the file takes up; nothing else is left in the folder.
TEST_F(DownloadTest, KilledFallbackLeavesOnePartFileThatTheNextOneTakesUp) {
  const std::string bytes = RandomBytes(16 * kMiB, 38);
  api_.AddFile("/pkg/a.7z", bytes);
  ApiServer::Faults slow;
  slow.rate_limit = 2 * kMiB;
  api_.SetFaults("/pkg/a.7z", slow);
  const std::u16string win_target = u"C:\\dl\\package.7z";
  target_ = root_.Native(utils::WideToUtf8(win_target)).string();
  const fs::path folder = fs::path(target_).parent_path();
  fs::create_directories(folder);
  auto others = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (int kill = 0; kill < 3; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const size_t served = api_.RequestCount("/pkg/a.7z");
    std::map<std::string, uintmax_t> before;
    for (const auto& e : fs::directory_iterator(folder)) before[e.path().filename().string()] = e.file_size();
    ChildProcess child(FixturePath("download_child"), {"fallback", api_.Url("/pkg/a.7z"), utils::WideToUtf8(win_target)});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(api_.WaitForRequests(served + 1, 30s));
    // Until its file holds some of the body (a new file, or the old one written again).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto has_body = [&] {
      for (const auto& e : fs::directory_iterator(folder)) {
        std::error_code ec;
        const uintmax_t size = e.file_size(ec);
        auto it = before.find(e.path().filename().string());
        if (!ec && size > kMiB / 4 && (it == before.end() || it->second != size)) return true;
      }
      return false;
    };
    while (!has_body() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(others(), std::vector<std::string>{"package.7z.part"});
  api_.ClearFaults();
  HttpResult r = WinHttpDownload(api_.Url("/pkg/a.7z"), win_target);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(ReadFile(target_) == bytes);
  EXPECT_EQ(others(), std::vector<std::string>{"package.7z"});
}

}  // namespace
}  // namespace kestrio::test
