// WinHttpRequester against the loopback API server: verbs, attempts, headers, cookies,
// progress, decoding, the cut-off page rule, the proxy branches and downloads to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/http/winhttp_requester.h"
#include "common/utils/text.h"
#include "support/api_server.h"
#include "support/random_bytes.h"
#include "support/loopback_proxy.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

using namespace std::chrono_literals;
using utils::Utf8ToWide;
using utils::WideToUtf8;

// A requester whose user proxy settings and script lookup are chosen by the test.
class ScriptedRequester : public WinHttpRequester {
 public:
  using WinHttpRequester::WinHttpRequester;
  // By default the settings can be read and are empty, so a test that changes nothing gets no
  // proxy from them.
  bool settings_ok = true;
  uint32_t settings_error = 0;
  http::UserProxySettings settings;
  // The lookup fails unless a test says otherwise, so a configured script does not by itself lead
  // to a proxy.
  bool lookup_ok = false;
  uint32_t lookup_error = 12167;
  http::Proxy lookup_result;
  // The two counters let tests see how many attempts reached the proxy fallback and whether a
  // script was consulted.
  int settings_reads = 0;
  int lookups = 0;

 protected:
  // Both outputs are filled even when the call reports failure, so a test can pair a failed read
  // with the error code it expects to find in last_error.
  bool ReadUserProxySettings(http::UserProxySettings* out, uint32_t* error) override {
    ++settings_reads;
    *out = settings;
    *error = settings_error;
    return settings_ok;
  }
  // The two strings passed in are ignored: the scripted answer is the same for each URL and
  // nothing is fetched.
  bool LookupAutoProxy(const std::string&, const std::string&, http::Proxy* out, uint32_t* error) override {
    ++lookups;
    *out = lookup_result;
    *error = lookup_error;
    return lookup_ok;
  }
};

class RequesterTest : public ::testing::Test {
 protected:
  // Clearing the proxy variables makes the requests go straight to the loopback server. The proxy
  // tests further down set one again on top of this.
  void SetUp() override {
    env_.ClearProxies();
    api_.Configure(root_);
  }
  std::u16string U(const std::string& path) { return Utf8ToWide(api_.Url(path)); }

  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
};

TEST_F(RequesterTest, AcceptedVerbsAndRefusedOnes) {
  api_.SetReply("/v", ApiServer::Reply(200, "ok", "text/plain"));
  // Each verb gets a new requester, so status and text cannot be left over from the one before.
  for (const char16_t* verb : {u"get", u"GET", u"post", u"POST"}) {
    WinHttpRequester r(U("/v"), nullptr);
    EXPECT_TRUE(r.Send(false, verb)) << WideToUtf8(verb);
    EXPECT_EQ(r.StatusCode(), u"200");
    EXPECT_EQ(r.response_text, u"ok");
  }
  auto reqs = api_.RequestsTo("/v");
  ASSERT_EQ(reqs.size(), 4u);
  // Index 0 came from u"get" and index 2 from u"post": lower-case verbs go out in upper case.
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[2].method, "POST");

  api_.ClearRequests();
  // "Get" shows that the verb is not matched without regard to case; the two spellings tested
  // above pass, and a mixed one is refused.
  for (const char16_t* verb : {u"PUT", u"Get", u""}) {
    WinHttpRequester r(U("/v"), nullptr);
    EXPECT_FALSE(r.Send(false, verb));
    EXPECT_EQ(r.last_error, 87u);
    // The verb is checked before a session is opened, so a refusal leaves nothing open.
    EXPECT_FALSE(r.session_open);
  }
  WinHttpRequester empty(u"", nullptr);
  EXPECT_FALSE(empty.Send(false, u"GET"));
  EXPECT_EQ(empty.last_error, 3u);
  EXPECT_EQ(api_.Requests().size(), 0u);
}

TEST_F(RequesterTest, QueryHostAndUrlLimits) {
  api_.SetReply("/q", ApiServer::Reply(200, "{}"));
  WinHttpRequester r(U("/q?a=1&b=%20x"), nullptr);
  ASSERT_TRUE(r.Send(true, u"GET"));
  EXPECT_EQ(r.host, u"127.0.0.1");
  auto reqs = api_.RequestsTo("/q");
  ASSERT_EQ(reqs.size(), 1u);
  // The query arrives byte for byte: %20 is neither decoded nor escaped a second time.
  EXPECT_EQ(reqs[0].target, "/q?a=1&b=%20x");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kestrio_install");

  // The path and query come to 1,303 characters, over the requester's limit. The request is
  // refused whole and not sent with a shortened path.
  WinHttpRequester long_path(U("/q?" + std::string(1300, 'a')), nullptr);
  EXPECT_FALSE(long_path.Send(true, u"GET"));
  // Neither this refusal nor the one for text that is no URL records an error, unlike an empty
  // URL, which gave 3. The false from Send is the sole sign.
  EXPECT_EQ(long_path.last_error, 0u);
  WinHttpRequester bad(u"not a url", nullptr);
  EXPECT_FALSE(bad.Send(true, u"GET"));
  EXPECT_EQ(bad.last_error, 0u);
  EXPECT_EQ(api_.Requests().size(), 1u);
}

TEST_F(RequesterTest, CharsetChoiceAndDecoding) {
  struct Case {
    const char* content_type;
    // Sets fixed_charset, which keeps utf-8 even though the header names another charset, as the
    // gbk case shows.
    bool fixed;
    // The charset as the requester reports it: the header's own spelling, or utf-8 when the header
    // names none.
    const char16_t* charset;
  };
  const Case cases[] = {
      {"text/plain", false, u"utf-8"},
      {"text/plain; charset=UTF-8", false, u"UTF-8"},
      {"text/plain; charset=utf8", false, u"utf8"},
      {"text/plain; charset=gbk", true, u"utf-8"},
  };
  // Valid UTF-8, one bad byte, and text after a NUL that is cut off.
  const std::string body = "\xe4\xb8\xad \xff end" + std::string(1, '\0') + "hidden";
  for (const Case& c : cases) {
    api_.SetReply("/t", ApiServer::Reply(200, body, c.content_type));
    WinHttpRequester r(U("/t"), nullptr);
    r.fixed_charset = c.fixed;
    ASSERT_TRUE(r.Send(false, u"GET")) << c.content_type;
    EXPECT_EQ(r.response_charset, c.charset) << c.content_type;
    // The 16 bytes of the body become nine units or fewer: the bad byte turns into one U+FFFD and
    // the text stops at the NUL. response_bytes below still holds all 16.
    EXPECT_EQ(r.response_text, u"\u4e2d \ufffd end") << c.content_type;
    EXPECT_EQ(r.response_bytes, body) << c.content_type;
    EXPECT_EQ(r.received_count, body.size());
  }
  // Raw mode leaves the text empty.
  WinHttpRequester raw(U("/t"), nullptr);
  // The path still serves the last case's reply. The first argument of Send selects raw mode,
  // which fills the bytes and skips decoding.
  ASSERT_TRUE(raw.Send(true, u"GET"));
  EXPECT_TRUE(raw.response_text.empty());
  EXPECT_EQ(raw.response_bytes, body);
}

TEST_F(RequesterTest, HeaderBlockLengthAndCookies) {
  api_.SetReply("/c", ApiServer::Reply(200, "0123456789", "text/plain",
                                        {{"content-length", "10"},
                                         {"Set-Cookie", "a=1; path=/"},
                                         {"Set-Cookie", "b=2"},
                                         {"Set-Cookie", "B=2"}}));
  WinHttpRequester r(U("/c"), nullptr);
  ASSERT_TRUE(r.Send(false, u"GET"));
  // The reply spells the name in lower case, so the length is found whatever the case of the
  // header name.
  EXPECT_EQ(r.content_length, 10u);
  // "B=2" differs from "b=2" in case alone and is dropped as a repeat. The kept values are joined
  // with "; " and the last is closed with ";".
  EXPECT_EQ(r.response_cookies, u"a=1; path=/; b=2;");
  EXPECT_EQ(r.response_header.rfind(u"HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(r.response_header.find(u"\r\nSet-Cookie: b=2\r\n"), std::u16string::npos);
  EXPECT_EQ(r.status, u"200");

  api_.SetReply("/n", ApiServer::Reply(200, "x"));
  WinHttpRequester none(U("/n"), nullptr);
  ASSERT_TRUE(none.Send(false, u"GET"));
  // No cookie gives an empty string, not a lone semicolon.
  EXPECT_EQ(none.response_cookies, u"");
}

TEST_F(RequesterTest, ProgressFollowsTheAnnouncedLength) {
  const std::string data = RandomBytes(700000, 5);
  api_.AddFile("/f", data);
  std::vector<double> seen;
  WinHttpRequester r(U("/f"), [&](double p) { seen.push_back(p); });
  ASSERT_TRUE(r.Send(true, u"GET"));
  // The least that shows real progress: the report of 0, one on the way and the final 100.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_DOUBLE_EQ(seen.back(), 100.0);
  // Equal neighbours pass, so a percentage may repeat but must not fall.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(r.response_bytes, data);

  ApiServer::Reply chunked(200, std::string(50000, 'x'), "text/plain");
  chunked.chunked = true;
  api_.SetReply("/chunked", chunked);
  int calls = 0;
  WinHttpRequester nolen(U("/chunked"), [&](double) { ++calls; });
  ASSERT_TRUE(nolen.Send(true, u"GET"));
  EXPECT_EQ(nolen.received_count, 50000u);
  // A chunked answer announces no length, so there is no total to measure against and the callback
  // is not called at all.
  EXPECT_EQ(calls, 0);
  // With content_length at 0 the call returns false and does not divide by it.
  EXPECT_FALSE(nolen.ReportProgress(10));

  // Only a header named Content-Length announces the length, not one whose name ends in it.
  const std::string body(100000, 'y');
  for (bool with_length : {false, true}) {
    SCOPED_TRACE(with_length);
    std::vector<std::pair<std::string, std::string>> headers{{"X-Original-Content-Length", "10"}};
    if (with_length) headers.emplace_back("Content-Length", std::to_string(body.size()));
    ApiServer::Reply reply(200, body, "text/plain", headers);
    // The run without Content-Length uses chunks, so the body needs no length of its own and the
    // look-alike header is the one candidate left.
    reply.chunked = !with_length;
    api_.SetReply("/other", reply);
    std::vector<double> other_seen;
    WinHttpRequester other(U("/other"), [&](double p) { other_seen.push_back(p); });
    ASSERT_TRUE(other.Send(true, u"GET"));
    EXPECT_EQ(other.received_count, body.size());
    // If the look-alike were taken, the length would be 10 and the last report 100,000 * 100 / 10
    // = 1,000,000 percent.
    EXPECT_EQ(other.content_length, with_length ? body.size() : 0u);
    if (with_length) {
      ASSERT_FALSE(other_seen.empty());
      EXPECT_DOUBLE_EQ(other_seen.back(), 100.0);
    } else {
      EXPECT_TRUE(other_seen.empty());
    }
  }

  // Not clamped: more bytes than announced give more than 100.
  double last = 0;
  // The empty URL does not matter, as nothing is sent: the length is set by hand and
  // ReportProgress is called directly, 15 * 100 / 10 = 150.
  WinHttpRequester over(u"", [&](double p) { last = p; });
  over.content_length = 10;
  EXPECT_TRUE(over.ReportProgress(15));
  EXPECT_DOUBLE_EQ(last, 150.0);
}

TEST_F(RequesterTest, CutOffPageIsTriedThreeTimes) {
  api_.SetReply("/page", ApiServer::Reply(200, "<HTML><body>half", "text/html"));
  WinHttpRequester r(U("/page"), nullptr);
  // The page opens with an html tag and has no closing one, so each attempt counts as cut off
  // although the status is 200.
  EXPECT_FALSE(r.Send(false, u"GET"));
  EXPECT_EQ(r.last_error, 13u);
  // The last attempt's text and status stay readable after Send has failed.
  EXPECT_EQ(r.response_text, u"<HTML><body>half");
  EXPECT_EQ(r.StatusCode(), u"200");
  EXPECT_EQ(api_.RequestCount("/page"), 3u);

  // Raw mode and POST do not look at the page.
  api_.ClearRequests();
  WinHttpRequester raw(U("/page"), nullptr);
  EXPECT_TRUE(raw.Send(true, u"GET"));
  WinHttpRequester post(U("/page"), nullptr);
  EXPECT_TRUE(post.Send(false, u"POST"));
  EXPECT_EQ(post.last_error, 0u);
  // One request each: a page accepted at the first attempt is not fetched again.
  EXPECT_EQ(api_.RequestCount("/page"), 2u);
}

TEST_F(RequesterTest, LaterGoodAttemptClearsTheEarlierError) {
  // First answer cut off, second whole: success with no error left over.
  int n = 0;
  api_.SetHandler("/page", [&](const RecordedRequest&) {
    return ++n == 1 ? ApiServer::Reply(200, "<html>cut", "text/html")
                    : ApiServer::Reply(200, "<html>whole</html>", "text/html");
  });
  WinHttpRequester r(U("/page"), nullptr);
  EXPECT_TRUE(r.Send(false, u"GET"));
  // The first attempt recorded the cut-off page, so the error has to be reset before or during the
  // second.
  EXPECT_EQ(r.last_error, 0u);
  EXPECT_EQ(r.response_text, u"<html>whole</html>");
  // Attempts stop at the first whole page; the third is not used.
  EXPECT_EQ(api_.RequestCount("/page"), 2u);
}

TEST_F(RequesterTest, HeadersAreBuiltFreshForEveryAttempt) {
  api_.SetReply("/h", ApiServer::Reply(200, "<html>cut", "text/html"));
  WinHttpRequester r(U("/h"), nullptr);
  r.request_headers = u"Content-Type: \r\nUal-Access-Businessid: pc_pdr\r\nX-Multi: 1\r\nx-multi: 2\r\n";
  r.request_cookies = u"sid=abc";
  // The cut-off page is there to force all three attempts, so that their request heads can be
  // compared.
  EXPECT_FALSE(r.Send(false, u"GET"));
  auto reqs = api_.RequestsTo("/h");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Header("Ual-Access-Businessid"), "pc_pdr");
    // The two spellings of the name arrive as one header value. If an attempt added to the headers
    // of the one before, the later values would grow to "1; 2; 1; 2".
    EXPECT_EQ(q.Header("X-Multi"), "1; 2");
    EXPECT_EQ(q.Header("Cookie"), "sid=abc");
    EXPECT_NE(q.raw_head.find("\r\nContent-Type: \r\n"), std::string::npos);
    // Comparing the whole head also catches a changed order or a repeated line that the lookups
    // above would miss.
    EXPECT_EQ(q.raw_head, reqs[0].raw_head);
  }
}

TEST_F(RequesterTest, PostBodyWithCallersLength) {
  WinHttpRequester r(Utf8ToWide(api_.Url(ApiServer::kComponentList)), nullptr);
  r.request_body = R"({"k":"v"})";
  // The length is the caller's to get right: {"k":"v"} is 9 bytes. The body's bytes and this value
  // are both checked on arrival.
  r.request_headers = u"Content-Length: 9\r\nContent-Type: \r\nUal-Access-Businessid: pc_pdr\r\n";
  ASSERT_TRUE(r.Send(false, u"POST"));
  EXPECT_EQ(r.response_text, u"{}");
  auto reqs = api_.RequestsTo(ApiServer::kComponentList);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"k":"v"})");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "9");
}

TEST_F(RequesterTest, NothingReachableGivesNoStatus) {
  // A request head that never goes out is not recorded: the last error keeps what came before
  // in the attempt (0 when nothing did; here also a header line without a name, 12153).
  const std::string url = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/x";
  for (const auto& [headers, error] : std::vector<std::pair<std::u16string, uint32_t>>{
           {u"", 0u}, {u": no name\r\n", 12153u}}) {
    SCOPED_TRACE(error);
    ScriptedRequester r(Utf8ToWide(url), nullptr);
    r.request_headers = headers;
    EXPECT_FALSE(r.Send(false, u"GET"));
    EXPECT_EQ(r.StatusCode(), u"404");
    EXPECT_EQ(r.last_error, error);
    // Each failed send reads the settings once, so three reads stand for three attempts. They name
    // no script, hence no lookup.
    EXPECT_EQ(r.settings_reads, 3);
    EXPECT_EQ(r.lookups, 0);
  }
}

TEST_F(RequesterTest, UntrustedCertificateFailsEveryAttempt) {
  // Declared before the server that points to it, so that it is destroyed after it. The requester
  // knows the CA of api_, not this one.
  TestCa other;
  ApiServer stranger(ApiServer::Options{true, &other});
  WinHttpRequester r(Utf8ToWide(stranger.Url("/x")), nullptr);
  EXPECT_FALSE(r.Send(false, u"GET"));
  EXPECT_EQ(r.last_error, 0u);  // the TLS session fails the head's send, which is not recorded
  EXPECT_EQ(r.StatusCode(), u"404");
  EXPECT_EQ(stranger.Requests().size(), 0u);
}

TEST_F(RequesterTest, StalledServerEndsWithTheReceiveTimeout) {
  api_.SetFaults("/slow", {.stall = 10s});
  api_.SetReply("/slow", ApiServer::Reply(200, "late"));
  WinHttpRequester r(U("/slow"), nullptr);
  r.timeouts.receive = 300;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.Send(false, u"GET"));
  // Three attempts of 300 ms come to about 0.9 s. The limit is below a single 10 s stall, so
  // waiting for the late answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(r.last_error, http::kErrorTimeout);
  EXPECT_EQ(r.StatusCode(), u"404");
  // A time-out does not end the attempts: the request reached the server each time.
  EXPECT_EQ(api_.RequestCount("/slow"), 3u);
}

// ---- Proxy branches --------------------------------------------------------------------------

class RequesterProxyTest : public RequesterTest {
 protected:
  // The base SetUp clears the proxy variables, so it has to run before http_proxy is set below, or
  // that setting would be lost.
  void SetUp() override {
    RequesterTest::SetUp();
    plain_.SetReply("/p", ApiServer::Reply(200, "through"));
    // The default route goes through a proxy that is not there, so the first send fails.
    env_.Set("http_proxy", "http://127.0.0.1:" + std::to_string(DeadPort()));
  }
  std::u16string PlainUrl() { return Utf8ToWide(plain_.Url("/p")); }
  // Plain HTTP, because http_proxy applies to http URLs and the default server uses TLS.
  ApiServer plain_{ApiServer::Options{false, nullptr}};
  LoopbackProxy proxy_;
};

TEST_F(RequesterProxyTest, FixedProxyServesTheNextAttempt) {
  ScriptedRequester r(PlainUrl(), nullptr);
  // The entry is given per scheme, and this one matches the http URL of the test.
  r.settings.proxy = "http=127.0.0.1:" + std::to_string(proxy_.port());
  EXPECT_TRUE(r.Send(false, u"GET"));
  EXPECT_EQ(r.response_text, u"through");
  EXPECT_EQ(r.last_error, 0u);
  // One read means one failed attempt: the first send met the dead proxy, the settings were read,
  // and the second attempt went through.
  EXPECT_EQ(r.settings_reads, 1);
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  // A request through an HTTP proxy names the full URL and not just the path, which shows that the
  // proxy was addressed as a proxy.
  EXPECT_EQ(proxy_.Requests()[0].target, plain_.Url("/p"));

  // With the host on its bypass list, the next attempt goes direct instead.
  ScriptedRequester bypassed(PlainUrl(), nullptr);
  bypassed.settings.proxy = r.settings.proxy;
  bypassed.settings.bypass = "127.0.0.1";
  EXPECT_TRUE(bypassed.Send(false, u"GET"));
  EXPECT_EQ(bypassed.response_text, u"through");
  EXPECT_EQ(bypassed.settings_reads, 1);
  // Still the one request of the first requester. The plain server below counts two: one through
  // the proxy and one direct.
  EXPECT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(plain_.RequestCount("/p"), 2u);
}

TEST_F(RequesterProxyTest, AutoConfigScriptIsTriedWithinTheSameAttempt) {
  ScriptedRequester r(PlainUrl(), nullptr);
  r.settings.auto_config_url = "http://wpad.invalid/wpad.dat";
  r.settings.proxy = "http=127.0.0.1:1";  // not used while a script is configured
  r.lookup_ok = true;
  // The address comes first; the bypass list and credentials stay empty. The .invalid script host
  // is not contacted, since the override answers the lookup.
  r.lookup_result = http::Proxy{"127.0.0.1:" + std::to_string(proxy_.port()), "", "", ""};
  EXPECT_TRUE(r.Send(false, u"GET"));
  EXPECT_EQ(r.response_text, u"through");
  EXPECT_EQ(r.last_error, 0u);
  EXPECT_EQ(r.settings_reads, 1);
  EXPECT_EQ(r.lookups, 1);
  EXPECT_EQ(proxy_.Requests().size(), 1u);
}

TEST_F(RequesterProxyTest, FailedScriptLookupAndUnreadableSettingsAreRecorded) {
  ScriptedRequester pac(PlainUrl(), nullptr);
  pac.settings.auto_config_url = "http://wpad.invalid/wpad.dat";
  // This proxy would work if it were tried, so the zero requests below prove that it was passed
  // over and not that it was unreachable.
  pac.settings.proxy = "http=127.0.0.1:" + std::to_string(proxy_.port());
  pac.lookup_error = 12167;
  EXPECT_FALSE(pac.Send(false, u"GET"));
  EXPECT_EQ(pac.last_error, 12167u);
  // A failed lookup does not end the attempts; each one asks again.
  EXPECT_EQ(pac.lookups, 3);
  EXPECT_EQ(proxy_.Requests().size(), 0u) << "the fixed proxy is not tried while a script is set";

  ScriptedRequester unreadable(PlainUrl(), nullptr);
  unreadable.settings_ok = false;
  unreadable.settings_error = 1234;
  EXPECT_FALSE(unreadable.Send(false, u"GET"));
  // The code from the failed settings read reaches last_error unchanged.
  EXPECT_EQ(unreadable.last_error, 1234u);
  EXPECT_EQ(unreadable.settings_reads, 3);
}

TEST_F(RequesterProxyTest, NamedProxyWithCredentials) {
  LoopbackProxy guarded(LoopbackProxy::Options{"ann", "pw"});
  WinHttpRequester r(PlainUrl(), nullptr);
  // A proxy named on the requester is used in place of the dead one from the environment.
  r.proxy = Utf8ToWide("127.0.0.1:" + std::to_string(guarded.port()));
  r.proxy_user_name = u"ann";
  r.proxy_password = u"pw";
  EXPECT_TRUE(r.Send(false, u"GET"));
  EXPECT_EQ(r.response_text, u"through");
  ASSERT_EQ(guarded.Requests().size(), 1u);
  // Basic authentication sends the user name and password joined by a colon, in base64.
  EXPECT_EQ(guarded.Requests()[0].authorization, "Basic YW5uOnB3");

  // A proxy text too long for its buffer is refused rather than cut into another proxy.
  WinHttpRequester longer(PlainUrl(), nullptr);
  // Cut to a fixed length, this text would still begin with the working address followed by
  // blanks, and the request would reach the guarded proxy.
  longer.proxy = Utf8ToWide("127.0.0.1:" + std::to_string(guarded.port()) + std::string(300, ' ') + "x");
  longer.Send(false, u"GET");
  // Send's result is left unchecked; what matters is that the count stays at the one request made
  // above.
  EXPECT_EQ(guarded.Requests().size(), 1u);
}

// ---- Downloads to a file -----------------------------------------------------------------------

TEST_F(RequesterTest, DownloadStreamsIntoTheFile) {
  // 5,242,887 bytes. The 7 over 5 MiB make the last block a partial one, so a lost tail would
  // show.
  const std::string data = RandomBytes(5 * 1024 * 1024 + 7, 9);
  api_.AddFile("/pkg/a.7z", data);
  const std::u16string target = u"C:\\Users\\Public\\a.7z";
  WinHttpRequester r(U("/pkg/a.7z"), nullptr);
  // Has to be set before Send: it directs the body to the file and leaves response_bytes empty.
  r.response_file = target;
  ASSERT_TRUE(r.Send(true, u"GET"));
  EXPECT_EQ(r.last_error, 0u);
  EXPECT_EQ(r.received_count, data.size());
  EXPECT_TRUE(r.response_bytes.empty()) << "the body is not held in memory";
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of random data.
  EXPECT_TRUE(ReadFile(root_.Native(WideToUtf8(target))) == data);
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(root_.Native("C:\\Users\\Public")))
    EXPECT_EQ(e.path().filename().string().rfind("a.7z.", 0), std::string::npos) << e.path();
}

TEST_F(RequesterTest, DownloadFileIsLeftAloneWithoutBodyOrFolder) {
  const std::u16string target = u"C:\\Users\\Public\\keep.bin";
  // The old content is the marker: it must survive both the empty answer and the broken one below.
  WriteFile(root_.Native(WideToUtf8(target)), "old");
  api_.SetReply("/empty", ApiServer::Reply(200, "", "application/octet-stream"));
  WinHttpRequester r(U("/empty"), nullptr);
  r.response_file = target;
  ASSERT_TRUE(r.Send(true, u"GET"));
  EXPECT_EQ(r.received_count, 0u);
  // The request succeeded, yet no byte arrived, so there was nothing to put in the file's place.
  EXPECT_EQ(ReadFile(root_.Native(WideToUtf8(target))), "old");

  // A file that cannot be made is skipped without an error; the body is still read.
  api_.AddFile("/x", "12345");
  WinHttpRequester nofolder(U("/x"), nullptr);
  nofolder.response_file = u"C:\\no\\such\\folder\\x.bin";
  ASSERT_TRUE(nofolder.Send(true, u"GET"));
  EXPECT_EQ(nofolder.last_error, 0u);
  // All five bytes are counted as received even though they had nowhere to go.
  EXPECT_EQ(nofolder.received_count, 5u);
  EXPECT_FALSE(std::filesystem::exists(root_.Native("C:\\no\\such\\folder\\x.bin")));

  // A body that ends early is reported and does not replace the file.
  api_.AddFile("/cut", RandomBytes(200000, 2));
  api_.SetFaults("/cut", {.drop = ApiServer::Drop::MidBody});
  WinHttpRequester cut(U("/cut"), nullptr);
  cut.response_file = target;
  // Send returns true and the status is 200 although the body broke off. A caller of a raw
  // download has to look at last_error as well to know that it is complete.
  EXPECT_TRUE(cut.Send(true, u"GET"));
  EXPECT_EQ(cut.last_error, http::kErrorConnectionError);
  EXPECT_EQ(cut.StatusCode(), u"200");
  EXPECT_EQ(ReadFile(root_.Native(WideToUtf8(target))), "old");
}

}  // namespace
}  // namespace kestrio::test
