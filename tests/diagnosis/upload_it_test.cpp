// The upload against the loopback HTTPS server, the rate-limited diagnosis run, and the page
// opener that starts one.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/feedback/diagnosis.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/text.h"
#include "platform/archive/archive.h"
#include "platform/sysroot/sysroot.h"
#include "support/api_server.h"
#include "support/event_recorder.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"
#include "tool/feedback.h"
#include "vispar_sdk/src/report/vispar_client.h"

namespace fs = std::filesystem;
using kestrio::test::ApiServer;
using kestrio::test::EventRecorder;
using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

namespace {

// Every test gets a fresh system root and server. Diagnosis runs work in the background, so a test
// that starts one waits for it before it counts requests or archives.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    // Without a display the clipboard copy is skipped with a log line, which the OpenUrl test
    // expects word for word.
    env_.Unset("DISPLAY");
    api_.Configure(root_);
    root_.SetSetting("journal_program", FixturePath("argv_echo").string());
    PathsConfig::Instance().Init(u"Kestrio");
    Logger::Instance().Init("kestrio_install");
  }
  void TearDown() override {
    // Waits here because a run still in flight uses the server and the system root, which are
    // destroyed right after TearDown.
    EXPECT_TRUE(feedback::WaitForDiagnosisRuns(std::chrono::minutes(3)));
    // A test's clock refers to a local of its body, so an empty function replaces it before
    // another test can start a run.
    feedback::SetDiagnosisClockForTesting({});
    Logger::Instance().Uninit();
  }

  // The log's lines of one function, after the logger has written them.
  std::vector<std::string> LogLines(const std::string& function) {
    // The path is taken while the logger is still open; closing it then gets the lines into the
    // file, and Init below lets the test go on logging. Reopening has to keep the earlier lines:
    // the OpenUrl test calls this twice and expects the second call to find lines written before
    // the first.
    const std::u16string log = Logger::Instance().path();
    Logger::Instance().Uninit();
    std::vector<std::string> out;
    std::stringstream ss(ReadFile(sysroot::ToNative(log)));
    const std::string tag = "[" + function + "]: ";
    for (std::string line; std::getline(ss, line);) {
      // Keeps what follows the tag: for "Upload", a line ending in "[Upload]: upload diagnosis
      // fail" gives "upload diagnosis fail".
      const size_t at = line.find(tag);
      if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    Logger::Instance().Init("kestrio_install");
    return out;
  }

  fs::path Temp() { return sysroot::ToNative(PathsConfig::Instance().TempSubDir(TempDirKind::kRoot)); }

  // A run needs this engine to pack anything. A test that leaves it out gets a failed collection
  // and no upload.
  void WriteEngine() {
    const auto d = archive::EngineDescriptor();
    WriteFile(sysroot::ToNative(PathsConfig::Instance().ComponentDir(ComponentType::kStore)) / "7za.dll",
              std::string(reinterpret_cast<const char*>(d.data()), d.size()));
  }

  std::vector<fs::path> Archives() {
    std::vector<fs::path> out;
    // Matches by prefix, so an archive of any run number counts. The iterator throws if the
    // temporary folder does not exist.
    for (const auto& e : fs::directory_iterator(Temp()))
      if (e.path().filename().string().rfind("KestrioDiagnosis-", 0) == 0) out.push_back(e.path());
    return out;
  }

  TestSysroot root_;
  ScopedEnv env_;
  ApiServer api_;
};

}  // namespace

TEST_F(UploadTest, AnswersAndTheArchive) {
  EventRecorder events;
  const std::u16string archive = PathsConfig::Instance().TempSubDir(TempDirKind::kRoot) + u"\\KestrioDiagnosis-5.7z";
  const std::string remote = "kestrio/diagnosis/2026/12/26/0123abcd/5.7z";

  WriteFile(sysroot::ToNative(archive), "7z bytes");
  EXPECT_TRUE(diagnosis::Upload(remote, archive));
  // The local archive is gone after a successful upload and, as checked further down, after a
  // failed one too, so each attempt has to write it anew.
  EXPECT_FALSE(fs::exists(sysroot::ToNative(archive)));
  auto reqs = api_.RequestsTo(ApiServer::kUpload);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].query, "remote_path=" + remote);
  EXPECT_NE(reqs[0].body.find("name=\"file\""), std::string::npos);
  EXPECT_NE(reqs[0].body.find("7z bytes"), std::string::npos);
  EXPECT_TRUE(LogLines("Upload").empty());

  WriteFile(sysroot::ToNative(archive), "7z bytes again");
  api_.SetFaults(ApiServer::kUpload, {.status = 500, .times = 1});
  // Drops the events of the successful upload, so that the single cgi_monitor event below belongs
  // to the failed one.
  events.Clear();
  EXPECT_FALSE(diagnosis::Upload(remote, archive));
  EXPECT_FALSE(fs::exists(sysroot::ToNative(archive)));
  EXPECT_EQ(LogLines("Upload"), std::vector<std::string>{"upload diagnosis fail, error code [0], http code [500]"});
  const auto monitor = events.Named("cgi_monitor");
  ASSERT_EQ(monitor.size(), 1u);
  // The size is that of the local file: "7z bytes again" has 14 characters.
  EXPECT_EQ(monitor[0].Get("cgi_request_body"), "file:KestrioDiagnosis-5.7z;size:14");

  // No archive: no request.
  EXPECT_FALSE(diagnosis::Upload(remote, archive));
  // The failed upload removed the file, so the third call has nothing to send and the count stays
  // at the two earlier requests.
  EXPECT_EQ(api_.RequestsTo(ApiServer::kUpload).size(), 2u);
}

TEST_F(UploadTest, RunsAreAtLeastSixtySecondsApart) {
  WriteEngine();
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // Time stands still unless the test moves it. The lambda reads the local by reference, so each
  // addition to now is seen by the next StartDiagnosis.
  feedback::SetDiagnosisClockForTesting([&now] { return now; });
  const std::regex shape("kestrio/diagnosis/\\d{4}/\\d\\d/\\d\\d/" + VisparClient::VisparDeviceId() + "/(\\d+)\\.7z");

  const std::string first = feedback::StartDiagnosis();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  ASSERT_TRUE(feedback::WaitForDiagnosisRuns(std::chrono::minutes(3)));
  auto reqs = api_.RequestsTo(ApiServer::kUpload);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "remote_path=" + first);
  EXPECT_TRUE(Archives().empty());  // deleted after the upload

  // 59 s later: a fresh path, nothing started.
  now += std::chrono::seconds(59);
  // A call that comes too early still returns a well-formed path of its own, so the return value
  // does not tell whether a run started; the count of runs in flight does.
  const std::string second = feedback::StartDiagnosis();
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(feedback::DiagnosisRunsInFlight(), 0);
  // 60 s after the first: the next run.
  now += std::chrono::seconds(1);
  // The gap is measured from the last run that started: 59 s + 1 s = 60 s after the first. Had the
  // refused call restarted the wait, only 1 s would have passed and no second request would
  // arrive.
  const std::string third = feedback::StartDiagnosis();
  ASSERT_TRUE(feedback::WaitForDiagnosisRuns(std::chrono::minutes(3)));
  reqs = api_.RequestsTo(ApiServer::kUpload);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].query, "remote_path=" + third);
  EXPECT_NE(third, first);
}

TEST_F(UploadTest, FailedCollectionUploadsNothing) {
  // No engine: the run packs nothing, so nothing is sent.
  feedback::StartDiagnosis();
  // Waiting first matters: a count of zero taken while the run was still working would prove
  // nothing.
  ASSERT_TRUE(feedback::WaitForDiagnosisRuns(std::chrono::minutes(3)));
  EXPECT_EQ(api_.RequestsTo(ApiServer::kUpload).size(), 0u);
  EXPECT_TRUE(Archives().empty());
}

TEST_F(UploadTest, OpenUrlOpensOnlyWebLinksAndStartsTheRun) {
  WriteEngine();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The opener inherits the write end and learns its number from the environment. The read end is
  // marked close-on-exec, so it stays with the test.
  env_.Set("OPENER_RECORD_FD", std::to_string(fds[1]));
  env_.Unset("SUDO_UID");
  env_.Unset("PKEXEC_UID");
  root_.SetSetting("url_opener", FixturePath("opener_recorder").string());
  auto read_opened = [&] {
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    // The test keeps the write end open itself, so end of file cannot mark the end of a record;
    // the newline does. Each poll waits at most 30 s, so an opener that writes nothing ends the
    // loop with an empty string.
    while (out.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  };

  feedback::OpenUrl("file:///etc/passwd", false);
  // The refused link goes first and asks for no diagnosis; this one passes true, which accounts
  // for the single upload expected below.
  feedback::OpenUrl("https://nubi.test/join?g=1", true);
  const std::string opened = read_opened();
  EXPECT_NE(opened.find(" https://nubi.test/join?g=1\n"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("file:"), std::string::npos) << opened;  // the first was never opened
  ASSERT_TRUE(feedback::WaitForDiagnosisRuns(std::chrono::minutes(3)));
  EXPECT_EQ(api_.RequestsTo(ApiServer::kUpload).size(), 1u);
  EXPECT_EQ(LogLines("OpenUrl"), std::vector<std::string>{"not an http or https link, not opened: file:///etc/passwd"});
  EXPECT_EQ(LogLines("CopyDiagnosisInfo"),
            std::vector<std::string>{"no display: the diagnosis details are not put on the clipboard"});
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(UploadTest, FeedbackPageWithoutDiagnosisCarriesTheErrorCodes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  env_.Set("OPENER_RECORD_FD", std::to_string(fds[1]));
  env_.Unset("SUDO_UID");
  env_.Unset("PKEXEC_UID");
  root_.SetSetting("url_opener", FixturePath("opener_recorder").string());
  root_.SetSetting("feedback_host", "fb.test");
  feedback::OpenFeedbackPage(false);
  std::string opened;
  pollfd p{fds[0], POLLIN, 0};
  while (opened.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    opened.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(opened.find(" https://fb.test/product/"), std::string::npos) << opened;
  // %7C is an encoded "|", so the value reads kestrio-install, the codes (all 0 as nothing has
  // failed), three null fields and 0. The newline in the pattern pins this as the end of the link.
  EXPECT_NE(opened.find("&customInfo=kestrio-install%7Ccode-0-d0-0-d1-0-d2-0-d3-0%7Cnull%7Cnull%7Cnull%7C0\n"),
            std::string::npos)
      << opened;
  // No run and no clipboard copy.
  EXPECT_EQ(feedback::DiagnosisRunsInFlight(), 0);
  // The fixture has no display, so an attempted copy would have left a line here; an empty list
  // shows that none was tried.
  EXPECT_TRUE(LogLines("CopyDiagnosisInfo").empty());
  ::close(fds[0]);
  ::close(fds[1]);
}
