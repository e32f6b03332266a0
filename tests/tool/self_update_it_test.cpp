// Self-update against the loopback API server: the policy request and its answer rules, the
// download with its fallback, the signature check against the publisher key, and the hand-over
// to a fixture installer that records its arguments.

#include "tool/self_update.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/logger.h"
#include "common/paths_config.h"
#include "global_config.h"
#include "platform/sysroot/sysroot.h"
#include "support/api_server.h"
#include "support/scoped_env.h"
#include "support/signing_key.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;

using Key = SigningKey;

// Reads in binary mode so the bytes stay unchanged. A file that cannot be opened gives an empty
// string and no error, so callers that need the file must check for that.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a complete answer with all four data fields. By default only need_update and the URL
// vary, so a refused answer from here is refused for its values and not for its shape.
std::string PolicyReply(int need_update, const std::string& url, const char* msg = "SUCCESS") {
  return nlohmann::json{{"msg", msg},
                        {"data", {{"need_update", need_update}, {"policy_id", 7}, {"supply_id", 3}, {"download_url", url}}}}
      .dump();
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  // Clears the proxy variables before any request, so that these go straight to the loopback
  // server.
  void SetUp() override {
    env_.ClearProxies();
    api_.Configure(root_);
    PathsConfig::Instance().Init(u"Kestrio");
    // The fixture program serves as the new installer because it has to run for real after the
    // download. An empty result means it could not be read, and the tests would then sign and
    // serve nothing.
    installer_ = ReadAll(fs::path(KESTRIO_FIXTURE_DIR) / "argv_echo");
    ASSERT_FALSE(installer_.empty());
    argv_out_ = root_.path() / "argv.json";
    // The started installer inherits this variable and writes its arguments to that file, where
    // StartedArgs looks for them.
    env_.Set("ARGV_ECHO_OUT", argv_out_.string());
    Logger::Instance().Init("kestrio_install");
  }
  // The URL and the installer path are held outside the fixture and handed out by reference, so
  // they are emptied here or the next test would start with them.
  void TearDown() override {
    Logger::Instance().Uninit();
    SelfUpdateDownloadUrl().clear();
    SelfUpdateInstallerPath().clear();
  }

  std::string Url(const std::string& path) const { return "https://" + api_.host() + path; }

  // Serves the fixture installer at /installer/new.bin with a signature made by key.
  void ServeSigned(const Key& key, const std::string& bytes) {
    // File, signature and configured key must belong together for Update to succeed. The failure
    // cases call this first and then spoil one of the three.
    api_.AddFile("/installer/new.bin", bytes);
    api_.AddFile("/installer/new.bin.sig", key.Sign(bytes));
    root_.SetSetting("self_update_publisher_key", key.PublicPem());
  }

  // The lines logged by a function, after the logger has written them.
  std::vector<std::string> LogLines(const std::string& function) {
    // The path is taken before Uninit, and the file is read only once the logger has let go of it.
    const std::u16string log = Logger::Instance().path();
    Logger::Instance().Uninit();
    std::vector<std::string> lines;
    std::stringstream ss(ReadAll(sysroot::ToNative(log)));
    // The brackets keep one name from matching inside another: "[Update]: " is not found in
    // "[IsNeedSelfUpdate]: ".
    const std::string tag = "[" + function + "]: ";
    for (std::string line; std::getline(ss, line);) {
      size_t at = line.find(tag);
      if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
    // Started again so that the next call in the same test can log. Callers look at the last line,
    // which belongs to their latest call.
    Logger::Instance().Init("kestrio_install");
    return lines;
  }

  // Waits for the started installer to write its arguments.
  nlohmann::json StartedArgs() {
    for (int i = 0; i < 500 && !fs::exists(argv_out_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(argv_out_)) return nullptr;  // it never started
    return nlohmann::json::parse(ReadAll(argv_out_));
  }

  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  std::string installer_;
  fs::path argv_out_;
};

// Separates two kinds of no: a well-formed answer with other values is declined without a parse
// error, while a missing field, a wrong type or broken JSON also logs one.
TEST_F(SelfUpdateTest, PolicyAnswerRules) {
  struct Case {
    const char* what;
    std::string reply;
    bool expected;
    bool logs_parse_error;
  };
  const std::string url = "https://h/new.bin";
  // Only need_update 1 together with the exact text SUCCESS counts: 2, a lower-case text and a
  // trailing blank are all declined.
  const std::vector<Case> cases = {
      {"update", PolicyReply(1, url), true, false},
      {"need_update 2", PolicyReply(2, url), false, false},
      {"need_update 0", PolicyReply(0, url), false, false},
      {"lower-case msg", PolicyReply(1, url, "success"), false, false},
      {"msg with a blank", PolicyReply(1, url, "SUCCESS "), false, false},
      {"missing policy_id", R"({"msg":"SUCCESS","data":{"need_update":1,"supply_id":3,"download_url":"u"}})", false, true},
      {"missing msg", R"({"data":{"need_update":1,"policy_id":1,"supply_id":3,"download_url":"u"}})", false, true},
      {"not json", "<html>", false, true},
      {"need_update as text", R"({"msg":"SUCCESS","data":{"need_update":"1","policy_id":1,"supply_id":3,"download_url":"u"}})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api_.SetReply(ApiServer::kUpdatePolicy, ApiServer::Reply(200, c.reply));
    EXPECT_EQ(IsNeedSelfUpdate(), c.expected);
    const auto lines = LogLines("IsNeedSelfUpdate");
    // The check for an empty list comes first because back() needs at least one line.
    const bool logged = !lines.empty() && lines.back().rfind("json parse fail, message: ", 0) == 0;
    EXPECT_EQ(logged, c.logs_parse_error) << (lines.empty() ? "" : lines.back());
    if (c.expected) {
      EXPECT_EQ(SelfUpdateDownloadUrl(), url);
    }
  }
}

TEST_F(SelfUpdateTest, RequestBodyAndFallbackToTheSecondClient) {
  g_config->from_source = "src-7";
  api_.SetReply(ApiServer::kUpdatePolicy, ApiServer::Reply(200, PolicyReply(1, "https://h/x")));
  // An empty 200 answer from the first client is a failure: the second client asks again.
  api_.SetFaults(ApiServer::kUpdatePolicy, {.empty_body = true, .times = 1});
  EXPECT_TRUE(IsNeedSelfUpdate());
  const auto reqs = api_.RequestsTo(ApiServer::kUpdatePolicy);
  // One request for the empty answer and one for the good answer that follows it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body.at("report_data"), "src-7");
  // An unset version is sent as an empty text and not left out.
  EXPECT_EQ(body.at("version"), g_config->version.value_or(""));
  EXPECT_TRUE(body.at("env_info").is_object());
  // Keys in byte order, compact.
  EXPECT_EQ(reqs[0].body.rfind("{\"env_info\":{", 0), 0u);
  // The fixture does not restore this setting, so the test clears it itself.
  g_config->from_source.clear();

  // Without a times limit the fault stays, so both clients get it. The log then shows error_code 0
  // with http_code 500: an answer did arrive, but a bad one.
  api_.SetFaults(ApiServer::kUpdatePolicy, {.status = 500});
  EXPECT_FALSE(IsNeedSelfUpdate());
  const auto lines = LogLines("IsNeedSelfUpdate");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "http request fail, error_code: 0, http_code: 500");
}

TEST_F(SelfUpdateTest, SignedInstallerIsStartedWithSelfUpdateSwitchedOff) {
  for (int kind : {EVP_PKEY_ED25519, EVP_PKEY_RSA}) {
    SCOPED_TRACE(kind == EVP_PKEY_RSA ? "RSA-SHA256" : "Ed25519");
    // Removes the arguments of the previous round, or StartedArgs would find that file at once and
    // not wait for the new installer.
    fs::remove(argv_out_);
    const Key key = SigningKey::Generate(kind);
    ServeSigned(key, installer_);
    // Sets the URL directly, so this test needs no policy request.
    SelfUpdateDownloadUrl() = Url("/installer/new.bin");
    ASSERT_TRUE(Update());
    const fs::path path = sysroot::ToNative(SelfUpdateInstallerPath());
    // The download must land in the temp folder of the test root, and its signature file must be
    // gone after a successful Update.
    EXPECT_EQ(path.parent_path(), sysroot::ToNative(sysroot::SpecialFolderW(sysroot::Folder::Temp).value()));
    EXPECT_EQ(ReadAll(path), installer_);
    EXPECT_FALSE(fs::exists(path.string() + ".sig"));
    ASSERT_TRUE(RunNewInstaller());
    // With this switch the new installer does not go looking for an update in its turn.
    EXPECT_EQ(StartedArgs(), nlohmann::json::array({"--disable-self-update", "1"}));
    // Masking with perms::all drops the special bits, which leaves exactly read, write and execute
    // for the owner alone (0700).
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(SelfUpdateTest, NothingIsHandedOverWithoutAGoodSignature) {
  const Key key = SigningKey::Generate(EVP_PKEY_ED25519);
  const Key other = SigningKey::Generate(EVP_PKEY_ED25519);
  struct Case {
    const char* what;
    // Runs right before Update. Each one begins with ServeSigned, which puts back what the
    // previous case spoiled, such as the emptied key or the removed signature.
    std::function<void()> arrange;
    std::string url_path;
    const char* log_part;
  };
  // Each case breaks a single condition and names the text that the log must contain for it.
  const std::vector<Case> cases = {
      {"http url", [&] { ServeSigned(key, installer_); }, "http", "not https"},
      {"no key configured",
       [&] {
         ServeSigned(key, installer_);
         root_.SetSetting("self_update_publisher_key", "");
       },
       "/installer/new.bin", "no publisher key"},
      {"missing signature",
       [&] {
         ServeSigned(key, installer_);
         api_.RemoveRoute("/installer/new.bin.sig");
       },
       "/installer/new.bin", "signature could not be downloaded"},
      {"signature by another key",
       [&] {
         ServeSigned(key, installer_);
         // A well-formed signature over the right bytes, but made with a key other than the
         // configured one.
         api_.AddFile("/installer/new.bin.sig", other.Sign(installer_));
       },
       "/installer/new.bin", "does not match"},
      {"signature of other bytes",
       [&] {
         ServeSigned(key, installer_);
         api_.AddFile("/installer/new.bin.sig", key.Sign(installer_ + "x"));
       },
       "/installer/new.bin", "does not match"},
      {"empty file",
       [&] { ServeSigned(key, ""); },
       "/installer/new.bin", "empty"},
      {"key is not a public key",
       [&] {
         ServeSigned(key, installer_);
         root_.SetSetting("self_update_publisher_key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
       },
       "/installer/new.bin", "not a PEM public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // "http" is a marker and not a path: it picks the same file under a plain http URL.
    SelfUpdateDownloadUrl() = c.url_path == "http" ? "http://" + api_.host() + "/installer/new.bin" : Url(c.url_path);
    EXPECT_FALSE(Update());
    const auto lines = LogLines("Update");
    ASSERT_FALSE(lines.empty());
    // Checks the reason too, so a case cannot pass because Update failed for some other cause.
    EXPECT_NE(lines.back().find(c.log_part), std::string::npos) << lines.back();
    // Nothing runnable is left behind.
    const fs::path path = sysroot::ToNative(SelfUpdateInstallerPath());
    // A missing, empty or non-executable file is accepted. The exists test comes first because
    // file_size throws when there is no file.
    EXPECT_FALSE(fs::exists(path) && fs::file_size(path) > 0 &&
                 (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none);
  }
}

TEST_F(SelfUpdateTest, DownloadFallsBackToTheSecondClient) {
  const Key key = SigningKey::Generate(EVP_PKEY_ED25519);
  ServeSigned(key, installer_);
  SelfUpdateDownloadUrl() = Url("/installer/new.bin");
  // The first client fails once; the second client's download counts.
  api_.SetFaults("/installer/new.bin", {.status = 500, .times = 1});
  ASSERT_TRUE(Update());
  // The content is compared as well, so nothing from the failed first attempt may remain in the
  // file.
  EXPECT_EQ(ReadAll(sysroot::ToNative(SelfUpdateInstallerPath())), installer_);

  // Both clients fail: the log line names the second client's result.
  api_.SetFaults("/installer/new.bin", {.status = 404});
  // This fault has no times limit and replaces the single one above, so neither client gets the
  // file.
  EXPECT_FALSE(Update());
  const auto lines = LogLines("Update");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "http download fail, error_code: 0, http_code: 404");
}

TEST_F(SelfUpdateTest, VerifierRefusesOtherKeyKinds) {
  const Key ec = SigningKey::Generate(EVP_PKEY_X25519);
  const fs::path file = root_.path() / "f.bin";
  WriteFile(file, "abc");
  std::string why;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(VerifyDetachedSignature(fd, "sig", ec.PublicPem(), &why));
  ::close(fd);
  EXPECT_NE(why.find("neither Ed25519 nor RSA"), std::string::npos);
}


// What was checked is what starts: a program swapped in at the name after the check, or a link
// planted there, is neither started nor made executable.
TEST_F(SelfUpdateTest, SwappedOrLinkedFileIsNeverStarted) {
  const Key key = SigningKey::Generate(EVP_PKEY_ED25519);
  ServeSigned(key, installer_);
  const fs::path marker = root_.path() / "evil_ran";
  const fs::path outside = root_.path() / "outside.txt";
  struct Case {
    const char* what;
    std::function<void(const fs::path& path)> attack;
  };
  const std::vector<Case> cases = {
      {"an unsigned program renamed over the name",
       [&](const fs::path& path) {
         const fs::path evil = path.string() + ".evil";
         WriteFile(evil, "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
         fs::permissions(evil, fs::perms::owner_all);
         fs::rename(evil, path);
       }},
      {"a link to an outside file",
       [&](const fs::path& path) {
         WriteFile(outside, "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
         fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
         fs::remove(path);
         fs::create_symlink(outside, path);
       }},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      fs::remove(argv_out_);
      fs::remove(marker);
      SelfUpdateDownloadUrl() = Url("/installer/new.bin");
      ASSERT_TRUE(Update());
      c.attack(sysroot::ToNative(SelfUpdateInstallerPath()));
      ASSERT_TRUE(RunNewInstaller());
      EXPECT_EQ(StartedArgs(), nlohmann::json::array({"--disable-self-update", "1"}));
      EXPECT_FALSE(fs::exists(marker));
      if (fs::exists(outside)) {
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      }
    }
  }
}

// A file cut short while its signature is checked fails the check; it never kills the process
// (a mapped file gave SIGBUS). A second thread truncates the file by name while Update runs, in
// a child process so that a crash is seen from outside.
TEST_F(SelfUpdateTest, TruncationDuringTheCheckIsAFailureNotACrash) {
  const Key key = SigningKey::Generate(EVP_PKEY_ED25519);
  // A larger file keeps the check busy long enough for the truncation to land in it.
  const std::string bytes = installer_ + std::string(16u << 20, '\0');
  ServeSigned(key, bytes);
  int crashed = 0;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SelfUpdateDownloadUrl() = Url("/installer/new.bin");
      std::atomic<bool> stop{false};
      std::thread racer([&] {
        while (!stop) {
          const std::u16string path = SelfUpdateInstallerPath();
          if (path.empty()) continue;
          const std::string native = sysroot::ToNative(path).string();
          // Whole for a while, then empty for a while: a check that started on the whole file
          // meets the empty one.
          if (::truncate(native.c_str(), static_cast<off_t>(bytes.size())) != 0) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          if (::truncate(native.c_str(), 0) != 0) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
      Update();
      stop = true;
      racer.join();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status)) ++crashed;
  }
  EXPECT_EQ(crashed, 0) << crashed << " of " << kRounds << " runs ended by a signal";
}

// The downloads are capped while they arrive (setting "self_update_max_bytes" for the installer,
// 16 KiB for its signature), in both clients.
TEST_F(SelfUpdateTest, DownloadsAreCappedWhileTheyArrive) {
  const Key key = SigningKey::Generate(EVP_PKEY_ED25519);
  ServeSigned(key, installer_);
  root_.SetSetting("self_update_max_bytes", 1 << 20);
  SelfUpdateDownloadUrl() = Url("/installer/new.bin");
  EXPECT_FALSE(Update());
  auto lines = LogLines("Update");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "http download fail, error_code: 8, http_code: 200");

  // A signature that never ends.
  root_.SetSetting("self_update_max_bytes", 256 << 20);
  api_.SetFaults("/installer/new.bin.sig", {.endless_body = true});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Update());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  lines = LogLines("Update");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("signature could not be downloaded"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace kestrio::test
