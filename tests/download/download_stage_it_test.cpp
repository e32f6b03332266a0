// The download stage with the real kit and the single-connection fallback against the loopback
// HTTPS server, in download-only runs: when the fallback runs (and when it must not), what a
// server error, a refused redirect or a full disk end with, and a second installer's download of
// the same package in another process (the fixture program download_child).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>

#include "engine/engine_test_util.h"
#include "impl/download_kit.h"
#include "support/child_process.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;
using kestrio::test::ChildProcess;
using kestrio::test::FixturePath;
using kestrio::test::RandomBytes;
using kestrio::test::ReadFile;
using kestrio::test::RecordedRequest;

constexpr size_t kMiB = 1 << 20;

class DownloadStage : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_config->install_action = 1;  // the download stage alone
  }

  // A package of these bytes, fetched from path (the query marks this run's requests).
  data::Component Listed(const std::string& name, const std::string& bytes, const std::string& path_query) {
    data::Component c;
    c.name = name;
    c.type = 2;
    c.size = bytes.size();
    c.url = api_.Url(path_query);
    c.md5 = utils::TextMd5(bytes);
    c.version = "1.0";
    return c;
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
  std::shared_ptr<Install> QuickEngine(download::Tuning tuning = Quick()) {
    auto engine = MakeEngine();
    engine->SetDownloadKitFactory([tuning] { return MakeTunedSegmentedDownloadKit(tuning); });
    return engine;
  }

  size_t Unranged(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : api_.RequestsTo(path)) n += !r.HasHeader("Range");
    return n;
  }
  size_t FromThisRun(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : api_.RequestsTo(path)) n += r.query == "from=engine";
    return n;
  }
  bool Logged(const std::string& start) const {
    const auto lines = LogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }
};

// The fallback retries a server error within its attempts, as the kit's slices do.
TEST_F(DownloadStage, FallbackRetriesAServerError) {
  const std::string bytes = RandomBytes(3 * kMiB, 41);
  std::atomic<int> whole{0};
  api_.SetHandler("/pkg/Box.7z", [&](const RecordedRequest& r) {
    if (r.HasHeader("Range")) return ApiServer::Reply(404, "no ranges here", "text/plain");  // the kit gives up
    if (++whole == 1) return ApiServer::Reply(500, "busy", "text/plain");
    return ApiServer::Reply(200, bytes, "application/octet-stream");
  });
  ServeList({Listed("Box", bytes, "/pkg/Box.7z")});
  auto engine = QuickEngine();
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(g_config->error_code, 0);
  EXPECT_EQ(ReadFile(PackageFile("Box")), bytes);
  EXPECT_EQ(Unranged("/pkg/Box.7z"), 2u);
  EXPECT_FALSE(fs::exists(PackageFile("Box").string() + ".part"));
}

// The fallback takes no more than the listed size: a longer answer is a failed download that
// leaves nothing at the package's path.
TEST_F(DownloadStage, FallbackStopsAtTheListedSize) {
  const std::string bytes = RandomBytes(kMiB, 46);
  const std::string longer = bytes + RandomBytes(4 * kMiB, 47);
  api_.SetHandler("/pkg/Box.7z", [&](const RecordedRequest& r) {
    if (r.HasHeader("Range")) return ApiServer::Reply(404, "no ranges here", "text/plain");
    ApiServer::Reply reply(200, longer, "application/octet-stream");
    reply.chunked = true;  // no length to refuse it by
    return reply;
  });
  ServeList({Listed("Box", bytes, "/pkg/Box.7z")});
  auto engine = QuickEngine();
  EXPECT_EQ(engine->Run(), 2);
  EXPECT_EQ(g_config->detail_code_1, 8);
  EXPECT_EQ(g_config->detail_code_2, 200);
  EXPECT_FALSE(fs::exists(PackageFile("Box")));
  EXPECT_FALSE(fs::exists(PackageFile("Box").string() + ".part"));
}

// A redirect to plain http is refused by both clients: a download failure with its codes, at
// once, not a download that "succeeded" without a file.
TEST_F(DownloadStage, RedirectToHttpIsADownloadFailure) {
  const std::string bytes = RandomBytes(kMiB, 42);
  api_.AddFile("/pkg/real.7z", bytes);
  const std::string plain = "http://127.0.0.1:" + std::to_string(api_.port()) + "/pkg/real.7z";
  api_.SetReply("/pkg/Box.7z", ApiServer::Reply(302, "", "", {{"Location", plain}}));
  ServeList({Listed("Box", bytes, "/pkg/Box.7z")});
  auto engine = QuickEngine();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->Run(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "no wait for a file that cannot come";
  EXPECT_EQ(g_config->detail_code_0, download::kFetchFileInfoFailed);
  EXPECT_EQ(g_config->detail_code_1, 12156);
  EXPECT_EQ(g_config->detail_code_2, 302);
  EXPECT_FALSE(fs::exists(PackageFile("Box")));
  EXPECT_TRUE(Logged("winhttp download error, httpcode 302, errorcode 12156"));
}

// No room for the package: the kit's failure is the run's, and no second download fills the
// disk again. The disk is "full" through the file-size limit (EFBIG), set for this process.
TEST_F(DownloadStage, NoRoomEndsWithoutASecondDownload) {
  const std::string bytes = RandomBytes(8 * kMiB, 43);
  api_.AddFile("/pkg/Box.7z", bytes);
  ServeList({Listed("Box", bytes, "/pkg/Box.7z")});
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4 * kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int run = -1;
  {
    auto engine = QuickEngine();
    run = engine->Run();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(run, 2);
  EXPECT_EQ(g_config->detail_code_0, download::kCreateTmpFileFailed);
  EXPECT_EQ(g_config->detail_code_1, 112);
  EXPECT_EQ(Unranged("/pkg/Box.7z"), 0u) << "no fallback into a full disk";
  EXPECT_EQ(fs::directory_iterator(Native(g_config->download_directory)), fs::directory_iterator())
      << "nothing is left in the download folder";
  EXPECT_TRUE(Logged("curl download error, code: 21"));
}

// Another installer (a process of its own) is downloading the same package: this run waits for
// it and takes its finished file, asking the server for nothing.
TEST_F(DownloadStage, AnotherInstallersDownloadIsWaitedForAndTaken) {
  const std::string bytes = RandomBytes(16 * kMiB, 44);
  api_.AddFile("/pkg/Box.7z", bytes);
  api_.SetFaults("/pkg/Box.7z", {.rate_limit = 8 * kMiB});
  ServeList({Listed("Box", bytes, "/pkg/Box.7z?from=engine")});
  fs::create_directories(PackageFile("Box").parent_path());
  ChildProcess other(FixturePath("download_child"), {"kit", api_.Url("/pkg/Box.7z"), PackageFile("Box").string()});
  ASSERT_EQ(other.ReadLine(30s).value_or("(nothing)"), "bytes");
  auto engine = QuickEngine();
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(other.ReadLine(30s).value_or("(nothing)"), "result 0");
  EXPECT_EQ(ReadFile(PackageFile("Box")), bytes);
  EXPECT_EQ(FromThisRun("/pkg/Box.7z"), 0u);
  EXPECT_FALSE(fs::exists(PackageFile("Box").string() + ".part"));
}

// A download of the other installer that outlasts the wait: this run fails with the kit's
// "already downloading", runs no fallback, and leaves the other one's files as they are.
TEST_F(DownloadStage, AnotherInstallersDownloadOutlastingTheWaitIsLeftAlone) {
  const std::string bytes = RandomBytes(4 * kMiB, 45);
  api_.AddFile("/pkg/Box.7z", bytes);
  api_.SetFaults("/pkg/Box.7z", {.stall = 60s, .stall_at = ApiServer::StallAt::MidBody, .skip = 1});
  ServeList({Listed("Box", bytes, "/pkg/Box.7z?from=engine")});
  fs::create_directories(PackageFile("Box").parent_path());
  const std::string part = PackageFile("Box").string() + ".part";
  ChildProcess other(FixturePath("download_child"), {"kit", api_.Url("/pkg/Box.7z"), PackageFile("Box").string()});
  ASSERT_EQ(other.ReadLine(30s).value_or("(nothing)"), "bytes");
  struct stat before {};
  ASSERT_EQ(::stat(part.c_str(), &before), 0);
  download::Tuning tuning = Quick();
  tuning.lock_wait_seconds = 1;
  auto engine = QuickEngine(tuning);
  EXPECT_EQ(engine->Run(), 2);
  EXPECT_EQ(g_config->detail_code_0, download::kAlreadyDownloading);
  EXPECT_EQ(FromThisRun("/pkg/Box.7z"), 0u) << "neither the kit nor a fallback asked";
  struct stat after {};
  ASSERT_EQ(::stat(part.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_FALSE(fs::exists(PackageFile("Box")));
  EXPECT_EQ(::kill(other.pid(), 0), 0);
}

}  // namespace
}  // namespace engine_test
