// The support functions against the loopback API server and fixture machines: the support-group
// request and its answers, the feedback page URL, the error-code text.
#include "tool/feedback.h"

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "global_config.h"
#include "platform/sysroot/sysroot.h"
#include "support/api_server.h"
#include "support/drm_cards.h"
#include "support/host_tree.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

using kestrio::test::AddDrmCard;
using kestrio::test::ApiServer;
using kestrio::test::HostTree;
using kestrio::test::ReadFile;
using kestrio::test::ScopedEnv;
using kestrio::test::ScopedHostRoots;
using kestrio::test::TestSysroot;

namespace {

// The fallback values, stored as settings in SetUp. None of the replies below uses them, so seeing
// one in a result means that the default was kept.
const char* kDefaultNumber = "100200300";
const char* kDefaultLink = "http://nubi.test/invite?group=100200300&t=x";

// The reply of the group query with `content` as the content text.
std::string GroupReply(const std::string& content) {
  // `content` goes in as a string, so dump escapes its quotes and the reader has to parse JSON
  // inside JSON. It sits at queue[0].items[0].fieldS.content.
  nlohmann::json j;
  j["queue"] = nlohmann::json::array({{{"items", nlohmann::json::array({{{"fieldS", {{"content", content}}}}})}}});
  return j.dump();
}

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    api_.Configure(root_);
    root_.SetSetting("nubi_group_number", kDefaultNumber);
    root_.SetSetting("nubi_group_link", kDefaultLink);
    PathsConfig::Instance().Init(u"Kestrio");
  }
  // The error block goes into the request body and the error-code text, so a value left behind
  // would change what the next test sees. ErrorCodesText relies on starting from zeros.
  void TearDown() override {
    Logger::Instance().Uninit();
    g_config->error_code = 0;
    g_config->detail_code_0 = g_config->detail_code_1 = g_config->detail_code_2 = g_config->detail_code_3 = 0;
  }

  // Runs the fetch; returns its result and the fetch's own log lines.
  std::pair<feedback::NubiGroupCfg, std::vector<std::string>> Fetch() {
    Logger::Instance().Init("kestrio_install");
    feedback::NubiGroupCfg cfg = feedback::FetchNubiGroupCfg();
    const std::u16string log = Logger::Instance().path();
    Logger::Instance().Uninit();
    std::vector<std::string> lines;
    std::stringstream ss(ReadFile(sysroot::ToNative(log)));
    const std::string tag = "[FetchNubiGroupCfg]: ";
    for (std::string line; std::getline(ss, line);) {
      size_t at = line.find(tag);
      if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
    // The next fetch then starts with an empty log, which the tests need because they count the
    // lines of one fetch.
    std::filesystem::remove(sysroot::ToNative(log));
    return {cfg, lines};
  }

  TestSysroot root_;
  ScopedEnv env_;
  ApiServer api_;
};

// The query of a URL as (key, decoded value) pairs in their order.
std::vector<std::pair<std::string, std::string>> Query(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::stringstream ss(url.substr(q + 1));
  for (std::string kv; std::getline(ss, kv, '&');) {
    const size_t eq = kv.find('=');
    std::string value;
    const std::string raw = kv.substr(eq + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      // Looks at the raw text before decoding: apart from the percent sign, just characters that
      // need no encoding in a URL may appear. A space or a bar that was not encoded fails here.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(raw[i])) || std::string("-._~%").find(raw[i]) != std::string::npos)
          << raw;
      // Two hex digits become one byte, so "%7C" gives a bar, and a Chinese character is put
      // together from three such steps. The index moves on by 2 here and by 1 in the loop. A
      // percent sign without two characters after it is kept as it is.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    out.emplace_back(kv.substr(0, eq), value);
  }
  return out;
}

}  // namespace

// The hyphen is both separator and minus sign, so a detail of -7 reads "d0--7". The last detail is
// the largest signed 32-bit number.
TEST_F(FeedbackTest, ErrorCodesText) {
  EXPECT_EQ(feedback::FormatErrorCodes(), "code-0-d0-0-d1-0-d2-0-d3-0");
  g_config->error_code = 2;
  g_config->detail_code_0 = -7;
  g_config->detail_code_3 = 2147483647;
  EXPECT_EQ(feedback::FormatErrorCodes(), "code-2-d0--7-d1-0-d2-0-d3-2147483647");
}

TEST_F(FeedbackTest, GroupRequestBodyAndHeaders) {
  // Set before the fetch, because the request carries the current error code: the 7 shows up as
  // the text "7" in the body.
  g_config->error_code = 7;
  api_.SetReply(ApiServer::kSupportGroup, {200, GroupReply(R"([{"nubi_number":1,"nubi_group_link":"https://a.test/"}])")});
  Fetch();
  const auto reqs = api_.RequestsTo(ApiServer::kSupportGroup);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].Header("Ual-Access-Businessid"), "pdrpcclient");
  // regex_match has to cover the whole body, so the key order and the absence of spaces are
  // checked too. The request id differs per request and is matched by its form: upper-case hex
  // digits in groups of 8, 4, 4, 4 and 12.
  static const std::regex body(
      R"(\{"condition":\{"bid":"zizaradazuz","listS":\{"error_code":\{"repStr":\["7"\]\},"scene":\{"repStr":\["installer"\]\}\}\},)"
      R"("reqHead":\{"cmd":"RecallBbsFeedbackCfg","requestId":"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"\}\})");
  EXPECT_TRUE(std::regex_match(reqs[0].body, body)) << reqs[0].body;
  // An empty scene is sent as "unkown", in exactly this spelling, and a negative code as the text
  // "-3".
  EXPECT_NE(feedback::BuildFeedbackCfgRequest("", -3).find(R"("error_code":{"repStr":["-3"]},"scene":{"repStr":["unkown"]})"),
            std::string::npos);
}

// Number and link fall back separately. With a missing link the number 555 is kept next to the
// default link; with a negative number both defaults stay, although the link was good. A number
// such as 12.7 is cut to 12, and a number given as text is refused. Status 400 fails even with a
// usable body, and the error_code 0 in its line says that the transfer itself worked.
TEST_F(FeedbackTest, GroupAnswers) {
  const struct {
    const char* name;
    ApiServer::Reply reply;
    const char* number;
    const char* link;
    const char* log;  // the start of the one log line, "" for none
  } cases[] = {
      {"good", {200, GroupReply(R"([{"nubi_number":987654321,"nubi_group_link":"https://nubi.test/join?g=9"}])")},
       "987654321", "https://nubi.test/join?g=9", ""},
      {"number as text", {200, GroupReply(R"([{"nubi_number":"987654321","nubi_group_link":"https://nubi.test/j"}])")},
       kDefaultNumber, kDefaultLink, "json parse fail, message: "},
      {"content as object", {200, GroupReply(R"({"nubi_number":987654321,"nubi_group_link":"https://nubi.test/j"})")},
       kDefaultNumber, kDefaultLink, "json parse fail, message: "},
      {"missing link", {200, GroupReply(R"([{"nubi_number":555}])")}, "555", kDefaultLink, "json parse fail, message: "},
      {"400 with a body", {400, GroupReply(R"([{"nubi_number":1,"nubi_group_link":"https://nubi.test/j"}])")},
       kDefaultNumber, kDefaultLink, "curl request fail, error_code: 0, http_code: 400"},
      {"empty body", {200, ""}, kDefaultNumber, kDefaultLink, "curl request fail, error_code: 0, http_code: 200"},
      {"floating number", {200, GroupReply(R"([{"nubi_number":12.7,"nubi_group_link":"http://nubi.test/j"}])")},
       "12", "http://nubi.test/j", ""},
      {"file link", {200, GroupReply(R"([{"nubi_number":42,"nubi_group_link":"file:///etc/passwd"}])")}, "42",
       kDefaultLink, "support group link is not http or https, default kept: file:///etc/passwd"},
      {"option link", {200, GroupReply(R"([{"nubi_number":43,"nubi_group_link":"--help"}])")}, "43", kDefaultLink,
       "support group link is not http or https"},
      {"negative number", {200, GroupReply(R"([{"nubi_number":-5,"nubi_group_link":"https://nubi.test/j"}])")},
       kDefaultNumber, kDefaultLink, "json parse fail, message: "},
      {"not JSON", {200, "<html>"}, kDefaultNumber, kDefaultLink, "json parse fail, message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.SetReply(ApiServer::kSupportGroup, c.reply);
    const auto [cfg, lines] = Fetch();
    EXPECT_EQ(cfg.number, c.number);
    EXPECT_EQ(cfg.link, c.link);
    // Tests the first character, so "" stands for a fetch that must log nothing.
    if (*c.log) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
  // A server that cannot be reached: the defaults, after the transport error's line.
  root_.SetSetting("api_host", "127.0.0.1:" + std::to_string(kestrio::test::DeadPort()));
  const auto [cfg, lines] = Fetch();
  EXPECT_EQ(cfg.number, kDefaultNumber);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("curl request fail, error_code: 7, http_code: 0", 0), 0u) << lines[0];
}

TEST_F(FeedbackTest, FeedbackPageUrl) {
  root_.SetSetting("feedback_host", "fb.test");
  root_.SetSetting("feedback_static_host", "static.fb.test");
  root_.SetSetting("feedback_product", "418236");
  // The brand is full of characters with a meaning in URLs (# & + and spaces), each of which must
  // arrive percent-encoded.
  root_.SetMachine("cpu", {{"vendor", "GenuineIntel"}, {"brand", "Zorb(R) CPU #7 & Co+"}});
  root_.SetMachine("os_version", "10.0.19045");
  HostTree tree(root_.path() / "host");
  // 16252928 kB is 15.5 GiB, and the URL shows 15: the fraction is dropped, not rounded.
  tree.Write("proc/meminfo", "MemTotal:       16252928 kB\nMemAvailable:    8283750 kB\n");
  // Two of the three cards are the same model and appear once in the URL. The Intel name comes
  // before the NVIDIA one, although the NVIDIA card has number 0.
  AddDrmCard(tree, {.number = 0, .slot = "0000:00:02.0", .vendor_id = 0x10de, .device_id = 0x2484, .driver = "nouveau"});
  AddDrmCard(tree, {.number = 1, .slot = "0000:00:03.0", .vendor_id = 0x8086, .device_id = 0x9a49, .driver = "i915"});
  AddDrmCard(tree, {.number = 2, .slot = "0000:00:04.0", .vendor_id = 0x8086, .device_id = 0x9a49, .driver = "i915"});
  // The fixture tree stands in for the host until the end of the test, so the URLs below do not
  // depend on the real machine's memory and cards.
  ScopedHostRoots guard(tree.roots());
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u"5.2.1.7"));

  // The nickname ends in the last four characters of the id, here "cdef". A shorter id is used
  // whole: "abc" gives 隐士abc, and an empty one leaves the two characters alone.
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(feedback::BuildFeedbackUrl(id, "kestrio-install", "code-0-d0-0-d1-0-d2-0-d3-0", "", ""),
            "https://fb.test/product/418236?nickname=%E9%9A%90%E5%A3%ABcdef"
            "&avatar=%22https%3A%2F%2Fstatic.fb.test%2Fstatic%2Fdesktop%2Fimg%2Fproducts%2Fdef-product-logo.png%22"
            "&openid=0123456789abcdef0123456789abcdef"
            "&clientInfo=Zorb%28R%29%20CPU%20%237%20%26%20Co%2B%7CIntel%20Corporation%20TigerLake-LP%20GT2%20%5BIris%20Xe%20"
            "Graphics%5D%3BNVIDIA%20Corporation%20GA104%20%5BGeForce%20RTX%203070%5D%7C15"
            "&clientVersion=5.2.1.7%7C1.0.0.0%7CZanthem&osVersion=windows%7C10.0.19045"
            "&customInfo=kestrio-install%7Ccode-0-d0-0-d1-0-d2-0-d3-0%7Cnull%7Cnull%7Cnull%7C0");

  const struct {
    const char* id;
    const char* key;
    const char* custom;
    const char* extra;
    const char* version;
    const char* nickname;
    const char* client_version;
    const char* custom_info;
  } cases[] = {
      {"abc", "kestrio-install", "kestrio/diagnosis/2026/12/26/abc/1.7z", "", "3.0.0.1", "隐士abc", "3.0.0.1",
       "kestrio-install|kestrio/diagnosis/2026/12/26/abc/1.7z|null|null|null|0"},
      {"abcd", "", "", "x&y=1#z", "", "隐士abcd", "5.2.1.7|1.0.0.0|Zanthem", "null|null|x&y=1#z|null|null|0"},
      {"", "k", "c", "e", "", "隐士", "5.2.1.7|1.0.0.0|Zanthem", "k|c|e|null|null|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto q = Query(feedback::BuildFeedbackUrl(c.id, c.key, c.custom, c.extra, c.version));
    // The extra text "x&y=1#z" would break this count if its & were not encoded, as it would start
    // an eighth parameter.
    ASSERT_EQ(q.size(), 7u);
    const std::vector<std::string> keys = {"nickname", "avatar", "openid", "clientInfo", "clientVersion", "osVersion", "customInfo"};
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(q[i].first, keys[i]);
    EXPECT_EQ(q[0].second, c.nickname);
    EXPECT_EQ(q[2].second, c.id);
    EXPECT_EQ(q[4].second, c.client_version);
    EXPECT_EQ(q[6].second, c.custom_info);
  }
}

TEST(FeedbackLinks, OnlyWebUrlsAreOpened) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://nubi.test/join?g=1", true}, {"http://h/", true},        {"HTTPS://h/", false},
      {"file:///etc/shadow", false},        {"--help", false},          {"https://", false},
      {"https:///path", false},             {"https://h/a b", false},   {"https://h/\x01", false},
      {"javascript:alert(1)", false},       {"/usr/bin/xterm", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback::IsWebUrl(c.url), c.ok) << c.url;
}
