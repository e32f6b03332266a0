// The second HTTP client against loopback servers: TLS, redirects, streaming, proxies,
// time-outs and the failure stages.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
#include <string>

#include "platform/http/http.h"
#include "support/api_server.h"
#include "support/loopback_proxy.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

using namespace std::chrono_literals;

// The tests drive http::Perform against in-process servers and check both ends: the error, stage,
// head and body the caller gets, and the requests the server recorded. Most go through Fetch,
// which collects the body; a few call Perform directly to watch or stop the stream. The fixture
// clears the proxy variables and configures the sysroot for api_, so TLS to api_ is trusted, while
// tests that need plain HTTP or an unknown CA start their own ApiServer. An error of 0 means that
// an HTTP answer arrived, whatever its status, so 302, 407 and 413 can come with it. RandomBytes
// yields the same data for the same seed.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// The body is kept beside the result because Perform only streams it; after a failure it holds the
// bytes that came before the break.
struct Fetched {
  http::Result result;
  std::string body;
};

// Takes the request by value, so the default user agent filled in here does not show up in the
// caller's copy.
Fetched Fetch(http::Request req) {
  Fetched f;
  if (req.user_agent.empty()) req.user_agent = "kestrio_install";
  f.result = http::Perform(req, [&](const char* d, size_t n) {
    f.body.append(d, n);
    // True lets the transfer go on; false would cancel it.
    return true;
  });
  return f;
}

// Sets the URL alone; the method stays at its default, which the server sees as GET.
http::Request Get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

// Members are destroyed in reverse order, so the server and the root go before env_.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables from the environment of the test run would otherwise divert the requests.
    // The proxy tests set their own afterwards.
    env_.ClearProxies();
    // Makes the server's CA trusted through the root's ca_bundle setting; a test below empties
    // that setting and loses the trust.
    api_.Configure(root_);
  }
  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
};

TEST_F(HttpClientTest, TrustedServerAnswersAndRawHeadersAreABlock) {
  api_.SetReply("/hello", ApiServer::Reply(200, "hi there", "text/plain", {{"Set-Cookie", "a=1; path=/"}}));
  Fetched f = Fetch(Get(api_.Url("/hello?x=1&y=2")));
  ASSERT_EQ(f.result.error, 0u);
  EXPECT_TRUE(f.result.head_received);
  EXPECT_EQ(f.result.response.status, 200);
  EXPECT_EQ(f.result.response.reason, "OK");
  EXPECT_EQ(f.body, "hi there");
  EXPECT_EQ(f.result.body_bytes, 8u);
  ASSERT_TRUE(f.result.response.content_length);
  EXPECT_EQ(*f.result.response.content_length, 8u);
  const std::string& raw = f.result.response.raw_headers;
  // rfind with position 0 tests for a prefix: the block begins with the status line.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  // The line breaks on both sides make this match a whole header line and not a part of one.
  EXPECT_NE(raw.find("\r\nSet-Cookie: a=1; path=/\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nContent-Length: 8\r\n"), std::string::npos) << raw;
  // The last header line is followed by the blank line, which stays in the block.
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");

  auto reqs = api_.RequestsTo("/hello");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "x=1&y=2");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kestrio_install");
  // The client offers no compression, so the body bytes and Content-Length describe the content
  // itself.
  EXPECT_FALSE(reqs[0].HasHeader("Accept-Encoding"));
}

TEST_F(HttpClientTest, PostSendsBodyAndCallerHeadersAsGiven) {
  http::Request r;
  r.method = "POST";
  r.url = api_.Url(ApiServer::kComponentList);
  r.body = R"({"a":1})";
  // 7 is the length of {"a":1}. The empty Content-Type must go out as a header with no value, not
  // be dropped.
  r.headers = {{"Content-Length", "7"}, {"Content-Type", ""}, {"Ual-Access-Businessid", "pc_pdr"}};
  Fetched f = Fetch(r);
  ASSERT_EQ(f.result.error, 0u);
  // The answer of an API route for which no reply was set.
  EXPECT_EQ(f.body, "{}");
  auto reqs = api_.RequestsTo(ApiServer::kComponentList);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "7");
  // Searched in the raw head, where a header that is present but empty can be told from one that
  // is absent.
  EXPECT_NE(reqs[0].raw_head.find("\r\nContent-Type: \r\n"), std::string::npos) << reqs[0].raw_head;
  EXPECT_EQ(reqs[0].Header("Ual-Access-Businessid"), "pc_pdr");
}

TEST_F(HttpClientTest, CertificateFromAnotherCaIsRefused) {
  TestCa other;
  ApiServer stranger(ApiServer::Options{true, &other});
  stranger.SetReply("/x", ApiServer::Reply(200, "secret"));
  Fetched f = Fetch(Get(stranger.Url("/x")));
  // The handshake comes before the request is written, so a refused certificate belongs to the
  // Send stage.
  EXPECT_EQ(f.result.error, http::kErrorSecureFailure);
  EXPECT_EQ(f.result.stage, http::Stage::Send);
  EXPECT_FALSE(f.result.head_received);
  EXPECT_TRUE(f.body.empty());
  // The client got as far as the handshake and sent no request.
  EXPECT_GE(stranger.Connections(), 1u);
  EXPECT_EQ(stranger.Requests().size(), 0u);
}

TEST_F(HttpClientTest, WithoutTheBundleSettingTheTestCaIsNotTrusted) {
  // Undoes part of the fixture's set-up: the same server that the other tests reach now fails the
  // handshake.
  root_.SetSetting("ca_bundle", "");
  Fetched f = Fetch(Get(api_.Url(ApiServer::kAppDetail)));
  EXPECT_EQ(f.result.error, http::kErrorSecureFailure);
  EXPECT_EQ(api_.RequestCount(ApiServer::kAppDetail), 0u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTen) {
  // Builds the chain /r0 to /r1 and so on up to /r10, which leads to /end. Starting at /r1 takes
  // ten redirects and starting at /r0 takes eleven, so one chain tests both sides of the limit.
  for (int i = 0; i < 11; ++i) {
    std::string next = i == 10 ? "/end" : "/r" + std::to_string(i + 1);
    // Mix absolute and relative targets.
    std::string loc = i % 2 ? api_.Url(next) : next;
    api_.SetReply("/r" + std::to_string(i), ApiServer::Reply(302, "moved", "text/html", {{"Location", loc}}));
  }
  api_.SetReply("/end", ApiServer::Reply(200, "landed", "text/plain"));

  Fetched ten = Fetch(Get(api_.Url("/r1")));  // r1 .. r10 -> end: ten redirects
  ASSERT_EQ(ten.result.error, 0u);
  EXPECT_EQ(ten.result.response.status, 200);
  EXPECT_EQ(ten.body, "landed");
  // The response carries the URL that finally answered, not the one asked for.
  EXPECT_EQ(ten.result.response.url, api_.Url("/end"));

  // The first fetch reached /end, so the count has to start again for the zero below.
  api_.ClearRequests();
  Fetched eleven = Fetch(Get(api_.Url("/r0")));
  EXPECT_EQ(eleven.result.error, http::kErrorRedirectFailed);
  EXPECT_EQ(eleven.result.stage, http::Stage::Receive);
  EXPECT_TRUE(eleven.body.empty()) << "redirect pages never reach the body handler";
  // The eleventh redirect is the one that leads to /end; it is refused before a request goes out.
  EXPECT_EQ(api_.RequestCount("/end"), 0u);
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsNotFollowed) {
  ApiServer plain(ApiServer::Options{false, nullptr});
  plain.SetReply("/insecure", ApiServer::Reply(200, "plain"));
  api_.SetReply("/go", ApiServer::Reply(302, "<html>moved</html>", "text/html", {{"Location", plain.Url("/insecure")}}));
  Fetched f = Fetch(Get(api_.Url("/go")));
  EXPECT_EQ(f.result.error, 0u);
  // Not following is no error: the caller gets the 302 and its page, unlike a followed redirect,
  // whose page is dropped.
  EXPECT_EQ(f.result.response.status, 302);
  EXPECT_EQ(f.body, "<html>moved</html>");
  EXPECT_EQ(plain.Requests().size(), 0u);

  // The other way round is an upgrade and is followed.
  plain.SetReply("/up", ApiServer::Reply(301, "", "", {{"Location", api_.Url("/end")}}));
  api_.SetReply("/end", ApiServer::Reply(200, "secure"));
  Fetched up = Fetch(Get(plain.Url("/up")));
  EXPECT_EQ(up.result.error, 0u);
  EXPECT_EQ(up.body, "secure");
}

TEST_F(HttpClientTest, RedirectedPostBecomesGetExceptFor307) {
  api_.SetReply("/p302", ApiServer::Reply(302, "", "", {{"Location", "/target"}}));
  api_.SetReply("/p307", ApiServer::Reply(307, "", "", {{"Location", "/target"}}));
  api_.SetReply("/target", ApiServer::Reply(200, "ok"));
  for (const char* from : {"/p302", "/p307"}) {
    // Both rounds end at /target, so the record is emptied to keep the count at one per round.
    api_.ClearRequests();
    http::Request r;
    r.method = "POST";
    r.url = api_.Url(from);
    r.body = "abc";
    // These headers describe the body, so they must not outlive it: after the 302 the request has
    // no body and no Content-Type.
    r.headers = {{"Content-Length", "3"}, {"Content-Type", "text/plain"}};
    Fetched f = Fetch(r);
    ASSERT_EQ(f.result.error, 0u) << from;
    auto reqs = api_.RequestsTo("/target");
    ASSERT_EQ(reqs.size(), 1u) << from;
    if (std::string(from) == "/p302") {
      EXPECT_EQ(reqs[0].method, "GET");
      EXPECT_EQ(reqs[0].body, "");
      EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
    } else {
      EXPECT_EQ(reqs[0].method, "POST");
      EXPECT_EQ(reqs[0].body, "abc");
    }
  }
}

TEST_F(HttpClientTest, LargeDownloadStreamsInPieces) {
  // 6 MiB and 123 bytes, 6291579 in all, so the length is no multiple of a round buffer size and
  // the last piece is a partial one.
  const std::string data = RandomBytes(6 * 1024 * 1024 + 123, 7);
  api_.AddFile("/pkg/big.7z", data);
  std::string got;
  size_t largest_piece = 0;
  size_t pieces = 0;
  std::optional<uint64_t> announced;
  http::Request r = Get(api_.Url("/pkg/big.7z"));
  http::Result res = http::Perform(
      r,
      [&](const char* d, size_t n) {
        largest_piece = std::max(largest_piece, n);
        ++pieces;
        got.append(d, n);
        return true;
      },
      [&](const http::Response& head) {
        announced = head.content_length;
        return got.empty();  // the head comes before any body byte
      });
  ASSERT_EQ(res.error, 0u);
  EXPECT_EQ(res.body_bytes, data.size());
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, data.size());
  // Compared as a boolean, so a failure does not print megabytes of random data.
  EXPECT_TRUE(got == data) << "the streamed bytes differ from the file";
  // Together the two limits show streaming. Pieces of at most 1 MiB would already need seven for
  // this file, so more than ten also rules out pieces that are all of the largest size.
  EXPECT_GT(pieces, 10u);
  EXPECT_LE(largest_piece, 1024u * 1024u);
}

TEST_F(HttpClientTest, RangeAndChunkedAnswers) {
  api_.AddFile("/f", "0123456789");
  http::Request r = Get(api_.Url("/f"));
  // Both ends count, so 2-5 is four bytes.
  r.headers = {{"Range", "bytes=2-5"}};
  Fetched part = Fetch(r);
  EXPECT_EQ(part.result.response.status, 206);
  EXPECT_EQ(part.body, "2345");

  ApiServer::Reply chunked(200, std::string(100000, 'c'), "text/plain");
  chunked.chunked = true;
  api_.SetReply("/chunked", chunked);
  Fetched c = Fetch(Get(api_.Url("/chunked")));
  EXPECT_EQ(c.result.error, 0u);
  // A chunked answer has no length in its head, so the value is absent rather than 0, and the body
  // ends with the last chunk.
  EXPECT_FALSE(c.result.response.content_length);
  EXPECT_EQ(c.body.size(), 100000u);
}

TEST_F(HttpClientTest, BodyHandlerCanStopTheTransfer) {
  api_.AddFile("/big", RandomBytes(2 * 1024 * 1024, 1));
  size_t seen = 0;
  http::Result res = http::Perform(Get(api_.Url("/big")), [&](const char*, size_t n) {
    seen += n;
    return false;
  });
  EXPECT_EQ(res.error, http::kErrorOperationCancelled);
  EXPECT_EQ(res.stage, http::Stage::Body);
  EXPECT_TRUE(res.head_received);
  // Only accepted pieces are counted: the handler was given bytes, as seen shows, but refused the
  // first piece.
  EXPECT_EQ(res.body_bytes, 0u);
  EXPECT_GT(seen, 0u);
}

TEST_F(HttpClientTest, FailureStages) {
  struct Case {
    const char* name;
    ApiServer::Faults faults;
    uint32_t error;
    http::Stage stage;
    bool head;
  };
  // A dropped connection and a stall differ in the error, and the point at which they happen
  // differs in the stage: before the head it is Receive, after it Body with the head already
  // delivered.
  const Case cases[] = {
      {"drop before head", {.drop = ApiServer::Drop::BeforeHead}, http::kErrorConnectionError, http::Stage::Receive, false},
      {"drop mid body", {.drop = ApiServer::Drop::MidBody}, http::kErrorConnectionError, http::Stage::Body, true},
      {"stall before head", {.stall = 5s}, http::kErrorTimeout, http::Stage::Receive, false},
      {"stall mid body", {.stall = 5s, .stall_at = ApiServer::StallAt::MidBody}, http::kErrorTimeout, http::Stage::Body, true},
  };
  api_.AddFile("/data", RandomBytes(300000, 3));
  for (const Case& c : cases) {
    api_.SetFaults("/data", c.faults);
    http::Request r = Get(api_.Url("/data"));
    // Far below the 5 s stall, so the client's own limit has to end the wait; the 3 s bound below
    // would not hold if it sat the stall out.
    r.timeouts.receive_ms = 400;
    auto t0 = std::chrono::steady_clock::now();
    Fetched f = Fetch(r);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(f.result.error, c.error) << c.name;
    EXPECT_EQ(f.result.stage, c.stage) << c.name;
    EXPECT_EQ(f.result.head_received, c.head) << c.name;
    EXPECT_LT(took, 3s) << c.name << ": a stall must end with the receive time-out";
    if (c.head) {
      EXPECT_EQ(f.result.response.status, 200) << c.name;
      // The caller keeps the bytes that came before the break, but not the whole file.
      EXPECT_LT(f.body.size(), 300000u) << c.name;
    }
  }
}

TEST_F(HttpClientTest, TheAnswersHeadIsBoundedInSizeAndInTime) {
  // One line every 20 ms never trips a per-read time-out, and a head that never ends would grow
  // without end: the head as a whole has 64 KiB and the receive time-out.
  std::vector<std::pair<std::string, std::string>> under, over;
  // A line is the name, a colon and a space, 1000 bytes and a line break, 1011 or 1012 bytes. 60
  // lines make 60710 bytes, under the limit of 65536; the 66 lines of the next list make 66782,
  // over it.
  for (int i = 0; i < 60; ++i) under.emplace_back("X-Pad-" + std::to_string(i), std::string(1000, 'u'));
  for (int i = 0; i < 66; ++i) over.emplace_back("X-Pad-" + std::to_string(i), std::string(1000, 'o'));
  struct Case {
    const char* name;
    ApiServer::Faults faults;
    const std::vector<std::pair<std::string, std::string>>* headers;
    uint32_t error;
  };
  // With a line every 20 ms, each wait is far shorter than the 1500 ms limit set below, which
  // therefore passes after about 75 lines. The 150 lines after the 100 Continue take 3 s, twice
  // the limit, so that head would end by itself if the client did not stop first.
  const Case cases[] = {
      {"60 KiB of headers", {}, &under, 0},
      {"66 KiB of headers", {}, &over, http::kErrorHeaderSizeOverflow},
      {"header lines without end", {.header_flood = true}, nullptr, http::kErrorHeaderSizeOverflow},
      {"a header line every 20 ms", {.header_flood = true, .header_drip = 20ms}, nullptr, http::kErrorTimeout},
      // The library passes over a "100 Continue" answer to the head after it: both heads count.
      {"100 Continue, then 60 KiB of headers", {.continue_first = true}, &under, 0},
      {"100 Continue, then 70 KiB of headers", {.header_flood = true, .flood_lines = 700, .continue_first = true},
       nullptr, http::kErrorHeaderSizeOverflow},
      {"100 Continue, then a header line every 20 ms for 3 s",
       {.header_flood = true, .header_drip = 20ms, .flood_lines = 150, .continue_first = true}, nullptr,
       http::kErrorTimeout},
  };
  ApiServer plain(ApiServer::Options{false, nullptr});
  // Runs the whole table over TLS and over plain HTTP, so the limits are shown to hold on both.
  for (ApiServer* server : {&api_, &plain}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (server->tls() ? " (https)" : " (http)"));
      // The flood cases have no list of their own; decltype(under){} gives them an empty one.
      server->SetReply("/head", ApiServer::Reply(200, "ok", "text/plain", c.headers ? *c.headers : decltype(under){}));
      server->SetFaults("/head", c.faults);
      http::Request r = Get(server->Url("/head"));
      r.timeouts.receive_ms = 1500;
      Fetched f = Fetch(r);
      EXPECT_EQ(f.result.error, c.error);
      if (c.error == 0) {
        EXPECT_EQ(f.result.response.status, 200);
        EXPECT_EQ(f.body, "ok");
        // The values alone come to 60 * 1000 bytes, so a larger block shows that no header was cut
        // off.
        EXPECT_GT(f.result.response.raw_headers.size(), 60000u);
      } else {
        EXPECT_EQ(f.result.stage, http::Stage::Receive);
        // A head that breaks a limit counts as not received, even though part of it had arrived.
        EXPECT_FALSE(f.result.head_received);
        EXPECT_TRUE(f.body.empty());
      }
    }
  }
}

// A server that accepts and never answers (not even the TLS handshake) ends the request within
// its time-outs.
TEST_F(HttpClientTest, MuteServerEndsTheRequestWithinItsTimeouts) {
  ApiServer plain(ApiServer::Options{false, nullptr});
  for (ApiServer* server : {&api_, &plain}) {
    SCOPED_TRACE(server->tls() ? "https" : "http");
    server->SetMute(true);
    http::Request r = Get(server->Url("/x"));
    r.timeouts = http::Timeouts{0, 1000, 1000, 1000};
    const auto t0 = std::chrono::steady_clock::now();
    Fetched f = Fetch(r);
    // The three limits of 1000 ms add up to 3 s, so 5 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // The exact error is left open: over https the client is stuck in the handshake, over http it
    // waits for the answer.
    EXPECT_NE(f.result.error, 0u);
    EXPECT_FALSE(f.result.head_received);
    server->SetMute(false);
  }
}

TEST_F(HttpClientTest, ConnectionRefusedAndBadUrls) {
  uint16_t dead_port;
  {
    ApiServer gone(ApiServer::Options{false, nullptr});
    // The server is gone at the end of this block, which leaves a port number where nothing
    // listens and a connection is refused.
    dead_port = gone.port();
  }
  Fetched f = Fetch(Get("http://127.0.0.1:" + std::to_string(dead_port) + "/"));
  EXPECT_EQ(f.result.error, http::kErrorCannotConnect);
  EXPECT_EQ(f.result.stage, http::Stage::Send);

  // A well-formed URL with a foreign scheme has its own error, apart from the malformed ones
  // below: a port above 65535 and an empty host.
  EXPECT_EQ(Fetch(Get("ftp://127.0.0.1/x")).result.error, http::kErrorUnrecognizedScheme);
  EXPECT_EQ(Fetch(Get("https://127.0.0.1:99999/x")).result.error, http::kErrorInvalidUrl);
  EXPECT_EQ(Fetch(Get("https:///x")).result.error, http::kErrorInvalidUrl);
}

TEST_F(HttpClientTest, PeerClosingDuringALargeUploadIsAnErrorNotASignal) {
  // The server refuses the announced length after the head and closes while the body is
  // still being written. The default action for SIGPIPE (end the process) is put back for the
  // test, since a test runner may have left it ignored or blocked.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  // From here on, a write to a closed connection without protection would end the whole test
  // program.
  sigaction(SIGPIPE, &dfl, &old);
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_set, &old_mask);
  for (bool tls : {true, false}) {
    ApiServer plain(ApiServer::Options{false, nullptr});
    http::Request r;
    r.method = "POST";
    r.url = tls ? api_.Url("/up") : plain.Url("/up");
    r.body = std::string(16 * 1024 * 1024, 'b');
    // Announces 2000000000 bytes while the body has 16 MiB, so the server can refuse on the head
    // alone. The body is large enough that the client is still writing when the connection closes.
    r.headers = {{"Content-Length", "2000000000"}};
    Fetched f = Fetch(r);
    // Either outcome is right, depending on timing: the client may read the 413 before its write
    // fails, or the write fails first.
    if (f.result.error == 0) {
      EXPECT_EQ(f.result.response.status, 413) << tls;
    }
    else EXPECT_EQ(f.result.stage, http::Stage::Send) << tls;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(HttpUrl, SplitUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"https://api.example/v3/x?a=1&b=2", true, "https", "api.example", 443, "/v3/x?a=1&b=2"},
      {"HTTP://Host:8080", true, "http", "Host", 8080, "/"},
      {"http://h?q=1#frag", true, "http", "h", 80, "/?q=1"},
      {"https://[::1]:8443/p", true, "https", "::1", 8443, "/p"},
      {"https://user:pw@h/p", true, "https", "h", 443, "/p"},
      {"https://h:0/", false, "", "", 0, ""},
      {"https://::1/", false, "", "", 0, ""},
      {"h/p", false, "", "", 0, ""},
      {"file:///etc/passwd", false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    http::Url u;
    EXPECT_EQ(http::SplitUrl(c.url, &u), c.ok) << c.url;
    // After a refusal the fields of u are not looked at, so the failing rows hold placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path_query, c.path) << c.url;
  }
}

// ---- Proxies -------------------------------------------------------------------------------

TEST_F(HttpClientTest, EnvironmentProxyCarriesHttpAndTunnelsHttps) {
  ApiServer plain(ApiServer::Options{false, nullptr});
  plain.SetReply("/p", ApiServer::Reply(200, "via proxy"));
  api_.SetReply("/s", ApiServer::Reply(200, "tunnelled"));
  LoopbackProxy proxy;
  env_.Set("http_proxy", proxy.url());
  env_.Set("https_proxy", proxy.url());

  Fetched p = Fetch(Get(plain.Url("/p")));
  EXPECT_EQ(p.result.error, 0u);
  EXPECT_EQ(p.body, "via proxy");
  Fetched s = Fetch(Get(api_.Url("/s")));
  EXPECT_EQ(s.result.error, 0u);
  EXPECT_EQ(s.body, "tunnelled");

  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // For plain http the proxy gets the full URL in the request line; for https it sees only CONNECT
  // with the server's host, and the path stays inside the tunnel.
  EXPECT_EQ(seen[0].target, plain.Url("/p"));
  EXPECT_EQ(seen[1].method, "CONNECT");
  EXPECT_EQ(seen[1].target, api_.host());

  // no_proxy sends the same hosts direct.
  env_.Set("no_proxy", "localhost, 127.0.0.0/8");
  EXPECT_EQ(Fetch(Get(api_.Url("/s"))).body, "tunnelled");
  // Still the two requests from before, so this one did not pass through the proxy.
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(HttpClientTest, TunnelDoesNotWeakenCertificateChecks) {
  TestCa other;
  ApiServer stranger(ApiServer::Options{true, &other});
  LoopbackProxy proxy;
  env_.Set("https_proxy", proxy.url());
  Fetched f = Fetch(Get(stranger.Url("/x")));
  EXPECT_EQ(f.result.error, http::kErrorSecureFailure);
  // The proxy did open the tunnel, so the refusal came from checking the server's certificate
  // through it.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
}

TEST_F(HttpClientTest, NamedProxyWithCredentialsAndBypass) {
  ApiServer plain(ApiServer::Options{false, nullptr});
  plain.SetReply("/p", ApiServer::Reply(200, "ok"));
  LoopbackProxy proxy(LoopbackProxy::Options{"kim", "s3cret"});

  http::Request r = Get(plain.Url("/p"));
  // A list with one proxy per scheme. The https entry points at port 1, so an answer shows that
  // the http entry was picked for this URL.
  r.proxy = http::Proxy{"https=127.0.0.1:1 http=127.0.0.1:" + std::to_string(proxy.port()), "", "kim", "s3cret"};
  Fetched f = Fetch(r);
  EXPECT_EQ(f.result.error, 0u);
  EXPECT_EQ(f.body, "ok");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // Basic authentication sends the user, a colon and the password in base64.
  EXPECT_EQ(proxy.Requests()[0].authorization, "Basic a2ltOnMzY3JldA==");

  r.proxy->password = "wrong";
  Fetched refused = Fetch(r);
  // The proxy's refusal arrives as an ordinary answer with status 407, not as a transport error.
  EXPECT_EQ(refused.result.error, 0u);
  EXPECT_EQ(refused.result.response.status, 407);

  // A bypass entry sends the request direct; the proxy sees nothing new.
  r.proxy->bypass = "example.org;127.0.0.*";
  // The password is still the wrong one, so an answer of "ok" can only come from the server
  // directly.
  EXPECT_EQ(Fetch(r).body, "ok");
  EXPECT_EQ(proxy.Requests().size(), 2u);

  // An environment proxy is not used when the caller names one.
  env_.Set("http_proxy", "http://127.0.0.1:1");
  // An entry without a scheme serves the http request too. The environment names port 1, so
  // success and the third recorded request both show that the caller's proxy won.
  r.proxy = http::Proxy{"127.0.0.1:" + std::to_string(proxy.port()), "", "kim", "s3cret"};
  EXPECT_EQ(Fetch(r).body, "ok");
  EXPECT_EQ(proxy.Requests().size(), 3u);
}

TEST_F(HttpClientTest, UserProxySettingsComeFromTheEnvironment) {
  env_.Set("http_proxy", "http://user:pw@127.0.0.1:3128/");
  env_.Set("https_proxy", "127.0.0.1:3129");
  env_.Set("no_proxy", ".corp.example,10.1.2.3");
  http::UserProxySettings s;
  uint32_t err = 0;
  ASSERT_TRUE(http::ReadUserProxySettings(&s, &err));
  EXPECT_EQ(s.auto_config_url, "");
  // The scheme prefix, the credentials and the trailing slash are removed, and the two entries are
  // joined with a semicolon.
  EXPECT_EQ(s.proxy, "http=127.0.0.1:3128;https=127.0.0.1:3129");
  // A leading dot becomes two patterns, one for the domain itself and one for its subdomains; a
  // plain address is taken over as it is.
  EXPECT_EQ(s.bypass, "corp.example;*.corp.example;10.1.2.3");

  http::Proxy p;
  EXPECT_FALSE(http::LookupAutoProxy("https://a/", "http://wpad/wpad.dat", &p, &err));
  EXPECT_EQ(err, http::kErrorUnableToDownloadScript);
}

}  // namespace
}  // namespace kestrio::test
