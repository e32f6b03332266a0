// The component-list request against the loopback API server: the body both clients send, the
// fallback from libcurl to the requester with the detail codes and log lines of each failure, the
// reply rules (error 6), the component-name rule and the choice of host.

#include "tool/client_update_fetcher.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/http_functions.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "global_config.h"
#include "impl/env_info.h"
#include "platform/sysroot/sysroot.h"
#include "support/api_server.h"
#include "support/event_recorder.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

constexpr const char* kGuid = "00112233445566778899aabbccddeeff";
// Four distinct values that no outcome tested here produces, so a detail code the request left
// alone can be told from one it set to 0. After a successful fallback Details() is {0, 0, -13,
// -14}: the first pair was cleared, the second was never written.
constexpr int32_t kSentinel[4] = {-11, -12, -13, -14};

const char* const kGoodReply =
    R"({"code":0,"msg":"ok","data":{"version":"5.1.0.100","exp_id":"e42","components":[)"
    R"({"size":2466250,"type":1,"name":"KestrioStore","url":"https://h/pkg/KestrioStore.7z","md5":"ABCDEF0123","version":"5.1.0.100"},)"
    R"({"size":1.5e3,"type":2,"name":"QuorBox","url":"https://h/pkg/QuorBox.7z","md5":"abc","version":"2.0"}]}})";

// Points the request at a loopback server through the settings of a temporary sysroot. g_config
// and the logger are shared by the whole process, so what a test changes there is put back in
// TearDown. The members are destroyed in reverse order, so the server goes before the sysroot it
// was configured into.
class ClientUpdateTest : public ::testing::Test {
 protected:
  // Proxies are cleared before a test sends anything, so that a proxy set on the host cannot take
  // the loopback requests. A good reply is installed as the default; tests that need another one
  // replace it.
  void SetUp() override {
    env_.ClearProxies();
    api_.Configure(root_);
    PathsConfig::Instance().Init(u"Kestrio");
    saved_channel_ = g_config->channel_id;
    g_config->channel_id = 2999;
    api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, kGoodReply));
  }
  void TearDown() override {
    Logger::Instance().Uninit();
    g_config->channel_id = saved_channel_;
    g_config->error_code = 0;
    g_config->detail_code_0 = g_config->detail_code_1 = g_config->detail_code_2 = g_config->detail_code_3 = 0;
  }

  // Runs the request with the error block preset to sentinels; returns the fetcher's log lines.
  std::vector<std::string> Run(std::optional<ClientUpdateInfo>* out) {
    // 99 is neither the 0 of a successful fallback nor the 1 and 6 of the failures, so finding it
    // afterwards means that the request did not touch the error code.
    g_config->error_code = 99;
    g_config->detail_code_0 = kSentinel[0];
    g_config->detail_code_1 = kSentinel[1];
    g_config->detail_code_2 = kSentinel[2];
    g_config->detail_code_3 = kSentinel[3];
    Logger::Instance().Init("kestrio_install");
    *out = RequestClientUpdateInfo();
    // The path is taken while the logger is still set up, and the file is read after Uninit has
    // ended the logging.
    const std::u16string log = Logger::Instance().path();
    Logger::Instance().Uninit();
    std::vector<std::string> lines;
    std::stringstream ss(ReadFile(sysroot::ToNative(log)));
    const std::string tag = "[RequestClientUpdateInfo]: ";
    for (std::string line; std::getline(ss, line);) {
      size_t at = line.find(tag);
      // Keeps what follows the tag and drops the lines of other functions that log during the same
      // run. Time stamps and thread numbers go too, which lets the tests compare whole lines such
      // as "curl post error, httpcode 403, errorcode 0".
      if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
    // The next run's log starts empty.
    std::filesystem::remove(sysroot::ToNative(log));
    return lines;
  }
  // Same order as kSentinel: HTTP status and error code of the libcurl attempt, then the same two
  // for the requester.
  std::vector<int32_t> Details() const {
    return {g_config->detail_code_0, g_config->detail_code_1, g_config->detail_code_2, g_config->detail_code_3};
  }

  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  EventRecorder events_;
  // Optional like the field it saves, so a channel that was not set is restored as not set.
  std::optional<uint64_t> saved_channel_;
};

// The body is compared as exact text: nlohmann keeps object keys sorted, and an indent of -1
// writes no spaces. The channel is the largest unsigned 32-bit number and must not come out as -1.
// oem_type 0 and scene 2 are the record's own defaults, as the test sets neither.
TEST(ClientUpdateRequestRecord, CompactSortedBody) {
  ClientUpdateRequest r;
  r.guid = kGuid;
  r.supply_channel = 4294967295u;
  r.env_info.cpu_model = "\xe9\xbe\x99";
  r.env_info.max_disk_size = 53687091200;
  const std::string env = nlohmann::json(r.env_info).dump(-1, ' ', false);
  EXPECT_EQ(nlohmann::json(r).dump(-1, ' ', false),
            "{\"env_info\":" + env + ",\"guid\":\"" + kGuid + "\",\"oem_type\":0,\"scene\":2,\"supply_channel\":4294967295}");
  EXPECT_NE(env.find("\"cpu_model\":\"\xe9\xbe\x99\""), std::string::npos);
}

TEST_F(ClientUpdateTest, SameBodyReachesBothClients) {
  g_config->channel_id = (uint64_t{1} << 32) + 2999;  // only the low 32 bits are sent
  // The libcurl attempt sends no User-Agent and is answered 403, while the requester sends one and
  // passes. One run thus leaves both requests on the server, where their bodies can be compared.
  api_.SetDefaultFaults({.require_user_agent = true});
  std::optional<ClientUpdateInfo> info;
  auto lines = Run(&info);
  ASSERT_TRUE(info);
  EXPECT_EQ(g_config->error_code, 0);
  // The log names the 403, but the success of the second client sets the libcurl pair and the
  // error code to 0. The requester's own pair keeps its sentinels.
  EXPECT_EQ(Details(), (std::vector<int32_t>{0, 0, kSentinel[2], kSentinel[3]}));
  EXPECT_EQ(lines, std::vector<std::string>{"curl post error, httpcode 403, errorcode 0"});

  auto reqs = api_.RequestsTo(ApiServer::kComponentList);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("User-Agent"));
  EXPECT_EQ(reqs[1].Header("User-Agent"), "kestrio_install");
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  // Whether a store client runs is read from the host's process list, where other tests' fixtures
  // named KestrioStore.exe come and go: take that one field from the body itself.
  nlohmann::json env_json = GetEnvInfo();
  env_json["is_open_market"] = nlohmann::json::parse(reqs[0].body)["env_info"]["is_open_market"];
  const std::string env = env_json.dump(-1, ' ', false);
  // The expected text is built from the same environment record and device id that the request
  // uses. The channel set above is 4294967296 + 2999, of which 2999 is left after the cut to 32
  // bits.
  EXPECT_EQ(reqs[0].body, "{\"env_info\":" + env + ",\"guid\":\"" + ReportingDeviceId() +
                              "\",\"oem_type\":0,\"scene\":2,\"supply_channel\":2999}");
  EXPECT_EQ(ReportingDeviceId().size(), 32u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("Ual-Access-Businessid"), "pc_pdr");
  }

  EXPECT_EQ(info->version, "5.1.0.100");
  EXPECT_EQ(info->exp_id, std::optional<std::string>("e42"));
  ASSERT_EQ(info->components.size(), 2u);
  const auto& a = info->components[0];
  EXPECT_EQ(a.size, 2466250u);
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.name, "KestrioStore");
  EXPECT_EQ(a.url, "https://h/pkg/KestrioStore.7z");
  EXPECT_EQ(a.md5, "ABCDEF0123");
  EXPECT_EQ(a.version, "5.1.0.100");
  EXPECT_EQ(info->components[1].size, 1500u);  // any JSON number
  EXPECT_EQ(info->components[1].name, "QuorBox");

  // Each attempt raised its own event.
  auto monitor = events_.Named("cgi_monitor");
  ASSERT_EQ(monitor.size(), 2u);
  EXPECT_EQ(monitor[0].Get("cgi_request_http_code"), "403");
  // The event carries the body in its capped form, so the expected value goes through the same
  // Cap; comparing with the raw body would break as soon as it outgrew the cap.
  EXPECT_EQ(monitor[0].Get("cgi_request_body"), CgiRequestRecord::Cap(reqs[0].body));
  EXPECT_EQ(monitor[1].Get("cgi_request_result"), "0");
  EXPECT_EQ(monitor[1].Get("cgi_request_url"), api_.Url(ApiServer::kComponentList));
}

// Each fault hits the first attempt alone. Most do so through times = 1, which uses the fault up
// before the requester comes; the User-Agent rule needs no limit, since the requester satisfies
// it. An empty body counts as a failure even with status 200.
TEST_F(ClientUpdateTest, LibcurlFailsAndTheRequesterSucceeds) {
  struct Case {
    const char* name;
    ApiServer::Faults faults;
    std::string line;
  } cases[] = {
      {"no user agent", {.require_user_agent = true}, "curl post error, httpcode 403, errorcode 0"},
      {"server error", {.status = 500, .times = 1}, "curl post error, httpcode 500, errorcode 0"},
      {"empty body", {.empty_body = true, .times = 1}, "curl post error, httpcode 200, errorcode 0"},
      {"dropped", {.drop = ApiServer::Drop::BeforeHead, .times = 1},
       "curl post error, httpcode 0, errorcode " + std::to_string(CURLE_GOT_NOTHING)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and recorded requests are cleared per case, because the count at the end must be
    // exactly the two requests of this run.
    api_.ClearFaults();
    api_.ClearRequests();
    api_.SetFaults(ApiServer::kComponentList, c.faults);
    std::optional<ClientUpdateInfo> info;
    auto lines = Run(&info);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->components.size(), 2u);
    EXPECT_EQ(g_config->error_code, 0);
    EXPECT_EQ(Details(), (std::vector<int32_t>{0, 0, kSentinel[2], kSentinel[3]}));
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(api_.RequestCount(ApiServer::kComponentList), 2u);
  }
}

// The faults have no times limit here, so they meet both clients. The details of a case serve
// twice: as the expected error block and as the numbers in the two log lines. For example {500, 0,
// 500, 0} means status 500 without a transport error from each client.
TEST_F(ClientUpdateTest, BothClientsFail) {
  struct Case {
    const char* name;
    ApiServer::Faults faults;
    bool dead_host;
    std::vector<int32_t> details;
  } cases[] = {
      {"server error", {.status = 500}, false, {500, 0, 500, 0}},
      {"bad request", {.status = 400}, false, {400, 0, 400, 0}},
      {"empty bodies", {.empty_body = true}, false, {200, 0, 200, 0}},
      {"no server", {}, true, {0, CURLE_COULDNT_CONNECT, 404, 0}},  // the second client records no failed send
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearFaults();
    api_.SetFaults(ApiServer::kComponentList, c.faults);
    // Written for each case and not just for the dead one, as the setting outlasts a loop pass and
    // a later case would otherwise inherit the dead port.
    root_.SetSetting("api_host", c.dead_host ? "127.0.0.1:" + std::to_string(DeadPort()) : api_.host());
    std::optional<ClientUpdateInfo> info;
    auto lines = Run(&info);
    EXPECT_FALSE(info);
    EXPECT_EQ(g_config->error_code, 1);
    EXPECT_EQ(Details(), c.details);
    const std::vector<std::string> want = {
        "curl post error, httpcode " + std::to_string(c.details[0]) + ", errorcode " + std::to_string(c.details[1]),
        "winhttp post error, httpcode " + std::to_string(c.details[2]) + ", errorcode " + std::to_string(c.details[3])};
    EXPECT_EQ(lines, want);
  }
}

// 399 is the last status that counts as an answer; 400 is a failure in the test above. The single
// request shows that the requester was not tried.
TEST_F(ClientUpdateTest, StatusBelow400WithABodyIsAnAnswer) {
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(399, kGoodReply));
  std::optional<ClientUpdateInfo> info;
  auto lines = Run(&info);
  ASSERT_TRUE(info);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(api_.RequestCount(ApiServer::kComponentList), 1u);
  EXPECT_EQ(g_config->error_code, 99);  // a first-attempt success leaves the block alone
  EXPECT_EQ(Details(), (std::vector<int32_t>{kSentinel[0], kSentinel[1], kSentinel[2], kSentinel[3]}));
}

// Both arguments are raw JSON text, so a case can also pass a wrong type: WithData("[]") gives
// {"code":0,"data":[]}, and a code of "\"0\"" gives the string "0" instead of the number.
std::string WithData(const std::string& data, const std::string& code = "0") {
  return R"({"code":)" + code + R"(,"data":)" + data + "}";
}
// The name is JSON text with its own quotes. `extra` stands in the middle of the object and must
// be empty or end in a comma; passing it replaces the default md5. A case may repeat a key there:
// of the two sizes 1 and -1 the parser keeps the later one, so -1 is what gets read.
std::string Component(const std::string& name_json, const std::string& extra = R"("md5":"m",)") {
  return R"({"size":1,"type":1,"name":)" + name_json + R"(,"url":"u",)" + extra + R"("version":"v"})";
}
// `head` must be empty or end in a comma. Passing it replaces the default version, so an empty
// head makes a list without one.
std::string Data(const std::string& components, const std::string& head = R"("version":"1",)") {
  return "{" + head + R"("components":)" + components + "}";
}

TEST_F(ClientUpdateTest, ReplyRules) {
  const std::string good = "[" + Component("\"A\"") + "]";
  struct Case {
    std::string reply;
    bool ok;
    bool logged;  // "json parse fail, ..." on failure
  } cases[] = {
      {WithData(Data(good)), true, false},
      {WithData(Data(good), "0.0"), true, false},
      {WithData(Data(good), "-0"), true, false},
      {WithData(Data(good), "\"0\""), false, false},
      {WithData(Data(good), "null"), false, false},
      {WithData(Data(good), "1"), false, false},
      {R"({"data":)" + Data(good) + "}", false, false},  // no "code"
      {WithData(Data("[]")), false, false},               // no components
      {"<html>not json</html>", false, true},
      {"[1,2]", false, true},
      {"null", false, true},
      {R"({"code":0})", false, true},
      {WithData("[]"), false, true},
      {WithData("\"x\""), false, true},
      {WithData(Data(good, "")), false, true},                            // no version
      {WithData(Data(good, R"("version":1,)")), false, true},
      {WithData(Data(good, R"("version":"1","exp_id":null,)")), false, true},
      {WithData(Data(good, R"("version":"1","exp_id":7,)")), false, true},
      {WithData(Data("{}")), false, true},                                // components not an array
      {WithData(Data("[" + Component("\"A\"") + "," + Component("\"B\"", "") + "]")), false, true},  // no md5
      {WithData(Data("[" + Component("\"A\"", R"("md5":"m","size":-1,)") + "]")), false, true},
      {WithData(Data(R"([{"size":1e30,"type":1,"name":"A","url":"u","md5":"m","version":"v"}])")), false, true},
      {WithData(Data(R"([{"size":1,"type":"1","name":"A","url":"u","md5":"m","version":"v"}])")), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, c.reply));
    std::optional<ClientUpdateInfo> info;
    auto lines = Run(&info);
    EXPECT_EQ(info.has_value(), c.ok);
    EXPECT_EQ(g_config->error_code, c.ok ? 99 : 6);
    // The HTTP exchange itself succeeded, so the details stay untouched even when the reply is
    // refused.
    EXPECT_EQ(Details(), (std::vector<int32_t>{kSentinel[0], kSentinel[1], kSentinel[2], kSentinel[3]}));
    if (c.ok || !c.logged) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // nlohmann starts its messages with "[json.exception.", so the prefix proves that the
      // exception's text reached the log without fixing its wording.
      EXPECT_EQ(lines[0].rfind("json parse fail, [json.exception.", 0), 0u) << lines[0];
    }
  }
  // Without "exp_id" the list has none.
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, WithData(Data(good))));
  std::optional<ClientUpdateInfo> info;
  Run(&info);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->exp_id);
}

TEST_F(ClientUpdateTest, ComponentNamesMustBeOnePathSegment) {
  for (const char* name : {R"("")", R"(".")", R"("..")", R"("../KestrioStore")", R"("a/b")", R"("a\\b")",
                           R"("C:\\x")", R"("a\u0000b")", R"("/abs")"}) {
    SCOPED_TRACE(name);
    api_.SetReply(ApiServer::kComponentList,
                  ApiServer::Reply(200, WithData(Data("[" + Component("\"Ok\"") + "," + Component(name) + "]"))));
    std::optional<ClientUpdateInfo> info;
    auto lines = Run(&info);
    EXPECT_FALSE(info);
    EXPECT_EQ(g_config->error_code, 6);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("json parse fail, ", 0), 0u);
  }
  // Dots inside a name are fine.
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, WithData(Data("[" + Component("\"a..b.c\"") + "]"))));
  std::optional<ClientUpdateInfo> info;
  Run(&info);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->components[0].name, "a..b.c");
}

// Two servers run side by side, and their request counts tell which host was chosen. The test host
// is taken when the switch is exactly 1 in either hive and a test host is set; the value 2 or an
// empty host leads to the normal one.
TEST_F(ClientUpdateTest, DebugSwitchChoosesTheTestHost) {
  ApiServer test_api(ApiServer::Options{true, nullptr});
  test_api.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, kGoodReply));
  // One bundle that trusts both servers.
  const std::string bundle = (root_.path() / "bundle.pem").string();
  // A PEM bundle is just certificates one after another, so joining the two files is enough.
  WriteFile(bundle, ReadFile(api_.ca_cert()) + ReadFile(test_api.ca_cert()));
  root_.SetSetting("ca_bundle", bundle);
  root_.SetSetting("api_test_host", test_api.host());
  const std::u16string key = PathsConfig::Instance().product_key();

  struct Case {
    const char* name;
    // No value means that the switch is not written at all in that hive.
    std::optional<uint64_t> hkcu;
    std::optional<uint64_t> hklm;
    std::string test_host;
    bool to_test;
  } cases[] = {
      {"no switch", std::nullopt, std::nullopt, test_api.host(), false},
      {"switch 1", 1, std::nullopt, test_api.host(), true},
      {"machine switch 1", std::nullopt, 1, test_api.host(), true},
      {"switch 2", 2, std::nullopt, test_api.host(), false},
      {"no test host", 1, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hives are emptied before each case. Otherwise the 1 written for "switch 1" would still
    // be there for "machine switch 1", which would then pass without the machine hive being read.
    utils::RegDeleteTree(HKEY_CURRENT_USER, key);
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, key);
    if (c.hkcu) {
      ASSERT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, key, u"api_debug_mode", *c.hkcu));
    }
    if (c.hklm) {
      ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"api_debug_mode", *c.hklm));
    }
    root_.SetSetting("api_test_host", c.test_host);
    api_.ClearRequests();
    test_api.ClearRequests();
    std::optional<ClientUpdateInfo> info;
    Run(&info);
    EXPECT_TRUE(info);
    // Exactly one request in total: the chosen host answers, and the other must not be asked as
    // well.
    EXPECT_EQ(test_api.RequestCount(ApiServer::kComponentList), c.to_test ? 1u : 0u);
    EXPECT_EQ(api_.RequestCount(ApiServer::kComponentList), c.to_test ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kestrio::test
