// The app-detail query against the loopback API server: its body and host, the reply rules and
// the process-wide cache (only answers are kept). Package names are unique per case because the
// cache lives as long as the process.

#include "common/app_detail.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "impl/env_info.h"
#include "support/api_server.h"
#include "support/event_recorder.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

// Wraps one entry in the envelope of a successful answer, keyed by the package: Reply("a", "1")
// gives {"code":0,"data":{"apps":{"a":1}}}. Both texts go in unescaped, so the entry may be any
// JSON value, and the package must hold no quote or backslash.
std::string Reply(const std::string& pkg, const std::string& entry) {
  return R"({"code":0,"data":{"apps":{")" + pkg + R"(":)" + entry + "}}}";
}
const char* const kFullEntry =
    R"({"pkg_name":"P","app_name":"\u738b\u8005","icon":"https://i/x.png","downloader_icon":"https://i/d.png","developer":"Dev"})";

// Members are destroyed in reverse order, so the recorder and the server go before the system root
// the server was configured with.
class AppDetailTest : public ::testing::Test {
 protected:
  // Proxy settings inherited from the environment could lead the loopback requests away from the
  // server, so they go first.
  void SetUp() override {
    env_.ClearProxies();
    api_.Configure(root_);
    PathsConfig::Instance().Init(u"Kestrio");
  }

  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  EventRecorder events_;
};

TEST_F(AppDetailTest, AnswerIsKeptAndTheRequestGoesToTheProductionHost) {
  // The debug switch and a test host that does not answer: this query ignores both.
  ASSERT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, PathsConfig::Instance().product_key(), u"api_debug_mode", 1));
  root_.SetSetting("api_test_host", "127.0.0.1:1");
  // Ends in U+4E2D as UTF-8, so a name outside ASCII is tried both in the request body and as the
  // key of the reply.
  const std::string pkg = "com.kept.\xe4\xb8\xad";
  api_.SetReply(ApiServer::kAppDetail, ApiServer::Reply(200, Reply(pkg, kFullEntry)));

  auto first = GetAppDetail(pkg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pkg_name, "P");
  // U+738B and U+8005 in UTF-8, decoded from the escapes in kFullEntry.
  EXPECT_EQ(first->app_name, "\xe7\x8e\x8b\xe8\x80\x85");
  EXPECT_EQ(first->icon, "https://i/x.png");
  EXPECT_EQ(first->downloader_icon, "https://i/d.png");
  EXPECT_EQ(first->developer, std::optional<std::string>("Dev"));

  auto reqs = api_.RequestsTo(ApiServer::kAppDetail);
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared byte for byte, so this dump has to be compact and leave non-ASCII text
  // unescaped, as the query does.
  const std::string env = nlohmann::json(GetEnvInfo()).dump(-1, ' ', false);
  EXPECT_EQ(reqs[0].body, "{\"env_info\":" + env + ",\"pkg_name\":\"" + pkg + "\"}");
  // libcurl puts a form Content-Type on a POST unless told otherwise, so a change in how the
  // request is set up can bring it back.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].Header("Ual-Access-Businessid"), "pc_pdr");
  ASSERT_EQ(events_.Named("cgi_monitor").size(), 1u);
  EXPECT_EQ(events_.Named("cgi_monitor")[0].Get("cgi_request_url"), api_.Url(ApiServer::kAppDetail));

  // The second query is answered from the cache, whatever the server says now.
  api_.SetReply(ApiServer::kAppDetail, ApiServer::Reply(500, "down"));
  auto second = GetAppDetail(pkg);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app_name, first->app_name);
  EXPECT_EQ(api_.RequestCount(ApiServer::kAppDetail), 1u);
  // An answer from the cache adds neither a request nor a monitor event.
  EXPECT_EQ(events_.Named("cgi_monitor").size(), 1u);
}

// A missing developer still gives an answer, whereas a developer of null is one of the failures in
// the next test.
TEST_F(AppDetailTest, DeveloperIsOptional) {
  const std::string pkg = "com.nodev";
  api_.SetReply(ApiServer::kAppDetail,
                ApiServer::Reply(200, Reply(pkg, R"({"pkg_name":"a","app_name":"b","icon":"c","downloader_icon":"d"})")));
  auto d = GetAppDetail(pkg);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->developer);
}

TEST_F(AppDetailTest, FailuresGiveNothingAndKeepNothing) {
  struct Case {
    const char* name;
    ApiServer::Reply reply;
    ApiServer::Faults faults;
  } cases[] = {
      {"empty body", ApiServer::Reply(200, ""), {}},
      {"server error", ApiServer::Reply(500, Reply("PKG", kFullEntry)), {}},
      {"no user agent", ApiServer::Reply(200, Reply("PKG", kFullEntry)), {.require_user_agent = true}},
      {"not json", ApiServer::Reply(200, "<html></html>"), {}},
      {"no data", ApiServer::Reply(200, R"({"code":0})"), {}},
      {"no apps", ApiServer::Reply(200, R"({"data":{}})"), {}},
      {"other package", ApiServer::Reply(200, Reply("com.other", kFullEntry)), {}},
      {"no icon", ApiServer::Reply(200, Reply("PKG", R"({"pkg_name":"a","app_name":"b","downloader_icon":"d"})")), {}},
      {"icon not text",
       ApiServer::Reply(200, Reply("PKG", R"({"pkg_name":"a","app_name":"b","icon":1,"downloader_icon":"d"})")), {}},
      {"developer null",
       ApiServer::Reply(200, Reply("PKG", R"({"pkg_name":"a","app_name":"b","icon":"c","downloader_icon":"d","developer":null})")),
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case a package the cache has not seen, from com.fail.0 to
    // com.fail.9.
    const std::string pkg = "com.fail." + std::to_string(n++);
    ApiServer::Reply reply = c.reply;
    // Only the first PKG is replaced. That is the key, since Reply puts it ahead of the entry;
    // bodies without the marker are sent unchanged.
    if (size_t at = reply.body.find("PKG"); at != std::string::npos) reply.body.replace(at, 3, pkg);
    api_.SetReply(ApiServer::kAppDetail, reply);
    api_.ClearFaults();
    api_.SetDefaultFaults(c.faults);
    // Counting restarts for each case, so the totals below are 1 after the failure and 2 after the
    // repeat.
    api_.ClearRequests();
    EXPECT_FALSE(GetAppDetail(pkg));
    EXPECT_EQ(api_.RequestCount(ApiServer::kAppDetail), 1u);  // one libcurl attempt, no fallback

    // Nothing was kept: once the server answers, the same package is asked again.
    api_.ClearFaults();
    api_.SetReply(ApiServer::kAppDetail, ApiServer::Reply(200, Reply(pkg, kFullEntry)));
    EXPECT_TRUE(GetAppDetail(pkg));
    EXPECT_EQ(api_.RequestCount(ApiServer::kAppDetail), 2u);
  }
}

}  // namespace
}  // namespace kestrio::test
