// The HTTP functions of both clients against the loopback API server: what goes on the wire, what
// the result holds, certificate checks, and the "cgi_monitor" event each request raises.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http_functions.h"
#include "common/http/winhttp_requester.h"
#include "common/utils/text.h"
#include "support/api_server.h"
#include "support/random_bytes.h"
#include "support/run_program.h"
#include "support/event_recorder.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// OnlyEvent and the event counts select by this name, so an event recorded under another name does
// not disturb them.
constexpr const char* kMonitor = "cgi_monitor";

// The line is searched with its CR LF on both sides, so it has to match whole and letter for
// letter: "Content-Length: 30" does not pass for "Content-Length: 3012". The request line itself
// cannot match, as no CR LF precedes it.
bool HeadHasLine(const RecordedRequest& r, const std::string& line) {
  return r.raw_head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Compared as whole vectors with what Keys returns, so the order counts as well as the spelling. A
// key added to the event breaks these comparisons until it is put in its sorted place here.
const std::vector<std::string> kSuccessKeys = {"cgi_request_comsume", "cgi_request_method", "cgi_request_result",
                                               "cgi_request_url"};
// The four success keys plus five that describe the failure: both bodies, the answer's header, the
// HTTP status and the client's error code.
const std::vector<std::string> kFailureKeys = {
    "cgi_request_body",          "cgi_request_comsume",         "cgi_request_error_code",
    "cgi_request_http_code",     "cgi_request_method",          "cgi_request_response_body",
    "cgi_request_response_header", "cgi_request_result",        "cgi_request_url"};

// Keeps the order in which the event's parameters iterate. Comparing the result with a key list
// therefore catches a missing, extra or misplaced key, while the values are left to separate
// checks.
std::vector<std::string> Keys(const RecordedEvent& e) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.params) keys.push_back(k);
  return keys;
}

// Each test gets a fresh fixture, so recorded requests and events start from nothing. Members are
// built in the order they are declared and destroyed in reverse: the recorder goes first, the
// environment last.
class HttpFunctionsTest : public ::testing::Test {
 protected:
  // Proxy variables go first, so that settings of the machine running the tests cannot route
  // loopback requests elsewhere. Configure then ties the server to this test's sysroot, where the
  // clients find the CA to accept.
  void SetUp() override {
    env_.ClearProxies();
    api_.Configure(root_);
  }
  // Win gives the path as the clients take it, NativeOf the place of the same file on the host.
  // Both must name the same folder, or a test would look for a download where it was not written.
  std::u16string Win(const std::string& name) { return utils::Utf8ToWide("C:\\dl\\" + name); }
  fs::path NativeOf(const std::string& name) { return root_.Native("C:\\dl\\" + name); }
  // SetUp does not make the folder, so a test that expects a file, or wants its absence to mean
  // something, calls this before the download.
  void MakeDownloadFolder() { fs::create_directories(root_.Native("C:\\dl")); }

  // Takes the event of the request just made and empties the recorder, so a test calls it, or
  // clears the events itself, before a later request whose event it wants to see alone. The count
  // is checked with EXPECT because ASSERT cannot be used in a function that returns a value; with
  // no event the result is an empty one, which avoids front() on an empty vector.
  RecordedEvent OnlyEvent() {
    auto events = events_.Named(kMonitor);
    EXPECT_EQ(events.size(), 1u);
    // Drops the events of every name, not just the monitor's. The copies in the local vector stay
    // valid for the return.
    events_.Clear();
    return events.empty() ? RecordedEvent{} : events.front();
  }

  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  EventRecorder events_;
};

// The libcurl client posts first and the requester second. The checks at the end rely on that
// order when they index the recorded requests.
TEST_F(HttpFunctionsTest, BothPostsSendTheSameBytesWithTheirHeaders) {
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, "{\"code\":0,\"n\":\"\xe4\xb8\xad\"}"));
  const std::string url = api_.Url(ApiServer::kComponentList);
  // The NUL is added as a separate string because a literal would end at it. The body is 11 + 1 +
  // 3000 = 3012 bytes; a client that took it for a C string would send 11.
  std::string body = std::string("{\"k\":\"\xe4\xb8\xad\"}") + std::string(1, '\0') + RandomBytes(3000, 7);

  HttpResult curl = CurlPost(url, body);
  EXPECT_EQ(curl.http_code, 200);
  EXPECT_EQ(curl.error_code, 0);
  EXPECT_EQ(curl.body, "{\"code\":0,\"n\":\"\xe4\xb8\xad\"}");
  // rfind with position 0 can match at the start alone, so this is a "starts with" test: the
  // header text includes the status line.
  EXPECT_EQ(curl.header.rfind("HTTP/1.1 200", 0), 0u) << curl.header;
  EXPECT_TRUE(IsHttpPostSuccess(curl));
  RecordedEvent e = OnlyEvent();
  EXPECT_EQ(Keys(e), kSuccessKeys);
  EXPECT_EQ(e.Get("cgi_request_url"), url);
  EXPECT_EQ(e.Get("cgi_request_method"), "Post");
  EXPECT_EQ(e.Get("cgi_request_result"), "0");

  HttpResult win = WinHttpPost(url, body, "");
  EXPECT_EQ(win.http_code, 200);
  EXPECT_EQ(win.error_code, 0);
  EXPECT_EQ(win.body, curl.body);
  EXPECT_NE(win.header.find("Content-Type: application/json"), std::string::npos) << win.header;
  e = OnlyEvent();
  EXPECT_EQ(Keys(e), kSuccessKeys);
  EXPECT_EQ(e.Get("cgi_request_method"), "Post");

  auto reqs = api_.RequestsTo(ApiServer::kComponentList);
  // ASSERT, not EXPECT: the lines below index two elements and must not run with fewer.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(HeadHasLine(r, "Content-Length: " + std::to_string(body.size()))) << r.raw_head;
    EXPECT_TRUE(HeadHasLine(r, "Ual-Access-Businessid: pc_pdr")) << r.raw_head;
  }
  // libcurl: no Content-Type at all and no User-Agent; the requester: an empty Content-Type.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type")) << reqs[0].raw_head;
  EXPECT_FALSE(reqs[0].HasHeader("User-Agent")) << reqs[0].raw_head;
  // Presence and value are checked apart, since the header has to be on the wire although its
  // value is empty.
  EXPECT_TRUE(reqs[1].HasHeader("Content-Type")) << reqs[1].raw_head;
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "kestrio_install");
}

TEST_F(HttpFunctionsTest, EmptyBodiesAndEmptyAnswers) {
  // A 0-byte body announces its length; a 200 with an empty answer is a success for the monitor
  // and a failure for callers.
  api_.SetReply("/empty", ApiServer::Reply(200, ""));
  const std::string url = api_.Url("/empty");
  // The plus sign turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one initializer list.
  for (auto post : {+[](const std::string& u) { return CurlPost(u, ""); },
                    +[](const std::string& u) { return WinHttpPost(u, "", ""); }}) {
    HttpResult r = post(url);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_TRUE(r.body.empty());
    // The two success checks part here: status 200 and error 0 satisfy the first, while the second
    // also wants a body that is not empty.
    EXPECT_TRUE(IsHttpSuccess(r));
    EXPECT_FALSE(IsHttpPostSuccess(r));
    RecordedEvent e = OnlyEvent();
    EXPECT_EQ(e.Get("cgi_request_result"), "0");
    EXPECT_EQ(Keys(e), kSuccessKeys);
  }
  auto reqs = api_.RequestsTo("/empty");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(HeadHasLine(r, "Content-Length: 0")) << r.raw_head;
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(HttpFunctionsTest, FailedPostsReportCappedTexts) {
  // 3000 + 3 + 7000 = 10003 bytes. A cut at 4096 falls among the 'b's, 1093 of them in, so the
  // capped answer is a plain prefix and the three-byte character before it stays whole.
  const std::string answer = std::string(3000, 'a') + "\xe4\xb8\xad" + std::string(7000, 'b');
  // Longer than the cap by itself, so the header text of the event must be cut whatever other
  // headers the server adds.
  const std::string long_header(6000, 'h');
  api_.SetReply("/fail", ApiServer::Reply(500, answer, "text/plain", {{"X-Long", long_header}}));
  const std::string url = api_.Url("/fail");
  // The request body has a three-byte character across the 4,096-byte cut.
  const std::string body = std::string(4094, 'r') + "\xe4\xb8\xad" + std::string(100, 's');

  // One signature for both clients, with the requester's third argument fixed to an empty string,
  // lets the same checks run on each.
  struct Case {
    const char* name;
    HttpResult (*post)(const std::string&, const std::string&);
  } cases[] = {{"curl", +[](const std::string& u, const std::string& b) { return CurlPost(u, b); }},
               {"winhttp", +[](const std::string& u, const std::string& b) { return WinHttpPost(u, b, ""); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = c.post(url, body);
    EXPECT_EQ(r.http_code, 500);
    // An error status is still a completed exchange: the client has no error to report, and the
    // 500 alone makes this a failure.
    EXPECT_EQ(r.error_code, 0);
    // The caller gets all 10003 bytes. The cap applies to the event's copy.
    EXPECT_EQ(r.body, answer);
    EXPECT_FALSE(IsHttpSuccess(r));
    RecordedEvent e = OnlyEvent();
    EXPECT_EQ(Keys(e), kFailureKeys);
    EXPECT_EQ(e.Get("cgi_request_result"), "-1");
    EXPECT_EQ(e.Get("cgi_request_http_code"), "500");
    EXPECT_EQ(e.Get("cgi_request_error_code"), "0");
    // The character fills bytes 4095 to 4097, so a cut at 4096 would keep two of its three bytes.
    // The cap steps back to the last whole character, which leaves 4094.
    EXPECT_EQ(e.Get("cgi_request_body"), std::string(4094, 'r'));
    EXPECT_EQ(e.Get("cgi_request_response_body"), answer.substr(0, 4096));
    const std::string header = e.Get("cgi_request_response_header");
    EXPECT_EQ(header.size(), 4096u);
    EXPECT_EQ(header, r.header.substr(0, 4096));
    // The long header has to begin inside the first 4096 bytes; otherwise the size checks above
    // would pass without showing that its value was the part cut.
    EXPECT_NE(header.find("X-Long: hhhh"), std::string::npos);
  }
}

// Cap is called without a record, so no server or fixture is needed. The limit counts bytes, not
// characters. For 4093 'x' and a four-byte character, a cut at 4096 would keep three bytes of that
// character, so the result ends at 4093; with 4092 'x' the character ends exactly at 4096 and
// stays.
TEST(CgiRequestRecord, CapKeepsWholeCharacters) {
  const std::string four = "\xf0\x9f\x98\x80";  // a four-byte character
  struct Case {
    std::string text;
    size_t expected;
  } cases[] = {
      {std::string(4096, 'x'), 4096},
      {std::string(5000, 'x'), 4096},
      {std::string(4093, 'x') + four, 4093},        // would end inside the character
      {std::string(4092, 'x') + four + "y", 4096},  // ends right after it
      {std::string(4095, 'x') + "\xe4\xb8\xad", 4095},
      {std::string(4096, '\x80') + "z", 4096},      // no character structure: a plain cut
  };
  for (const auto& c : cases) {
    std::string capped = CgiRequestRecord::Cap(c.text);
    EXPECT_EQ(capped.size(), c.expected);
    // The size alone would accept altered bytes, so the result must also be a prefix of the input.
    EXPECT_EQ(capped, c.text.substr(0, c.expected));
  }
}

// DeadPort supplies a port that refuses the connection, so both clients fail before TLS begins.
// They report it differently: libcurl with status 0 and its own error code, the requester with 404
// and error 0.
TEST_F(HttpFunctionsTest, UnreachableServer) {
  const std::string url = "https://127.0.0.1:" + std::to_string(DeadPort()) + "/x";
  HttpResult curl = CurlPost(url, "{}");
  EXPECT_EQ(curl.http_code, 0);
  EXPECT_EQ(curl.error_code, CURLE_COULDNT_CONNECT);
  RecordedEvent e = OnlyEvent();
  EXPECT_EQ(e.Get("cgi_request_result"), "-1");
  EXPECT_EQ(e.Get("cgi_request_http_code"), "0");
  EXPECT_EQ(e.Get("cgi_request_error_code"), std::to_string(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(e.Get("cgi_request_body"), "{}");

  // The second client records no error for a request head that never went out: no status
  // (404) and the last error from before the send, 0 when not even a connection opened.
  HttpResult win = WinHttpPost(url, "{}", "");
  // A real missing page gives the same pair, 404 and 0, in the download tests below. The pair
  // alone does not show whether a server answered.
  EXPECT_EQ(win.http_code, 404);  // no status received
  EXPECT_EQ(win.error_code, 0);
  e = OnlyEvent();
  EXPECT_EQ(e.Get("cgi_request_result"), "-1");
  EXPECT_EQ(e.Get("cgi_request_http_code"), "404");
  EXPECT_EQ(e.Get("cgi_request_error_code"), "0");

  // With the folder in place, a missing none.bin can be put down to the missing answer and not to
  // a path that could not be created.
  MakeDownloadFolder();
  HttpResult dl = WinHttpDownload(url, Win("none.bin"));
  EXPECT_EQ(dl.http_code, 404);
  EXPECT_EQ(dl.error_code, 0);
  EXPECT_FALSE(fs::exists(NativeOf("none.bin")));
  e = OnlyEvent();
  EXPECT_EQ(e.Get("cgi_request_method"), "Download");
  // A download has no request body, and its failure event says so with the text "null", not with
  // an empty string.
  EXPECT_EQ(e.Get("cgi_request_body"), "null");
}

// The large body is one byte over the in-memory cap, the smallest size that must be refused.
TEST_F(HttpFunctionsTest, HostileAnswersEndBothClientsWithinTheirBounds) {
  // libcurl keeps its own cap on an answer's headers; the second client caps them at 64 KiB
  // (12183) and their time at the receive time-out. A body held in memory has a cap in both.
  const std::string big(WinHttpRequester::kMaxBodyInMemory + 1, 'b');
  api_.SetReply("/big", ApiServer::Reply(200, big, "text/plain"));
  api_.SetFaults("/flood", {.header_flood = true});
  api_.SetReply("/flood", ApiServer::Reply(200, "{}"));

  HttpResult curl = CurlPost(api_.Url("/flood"), "{}");
  EXPECT_EQ(curl.error_code, CURLE_RECV_ERROR);
  // The bound is 327,680 bytes. It leaves room for libcurl's own limit and what was collected
  // before it stopped, and still shows that the flood was not kept whole.
  EXPECT_LT(curl.header.size(), 320u * 1024) << "libcurl held the whole flood";
  EXPECT_TRUE(curl.body.empty());
  EXPECT_EQ(OnlyEvent().Get("cgi_request_result"), "-1");

  HttpResult win = WinHttpPost(api_.Url("/flood"), "{}", "");
  EXPECT_EQ(win.error_code, 12183);
  // The flood ends the attempt before a complete header block exists, so there is no status to
  // report even though the server did send bytes.
  EXPECT_EQ(win.http_code, 404);
  EXPECT_EQ(OnlyEvent().Get("cgi_request_error_code"), "12183");

  HttpResult curl_big = CurlPost(api_.Url("/big"), "{}");
  // libcurl gives this code when the write callback takes fewer bytes than it was offered, which
  // is how the cap stops the transfer.
  EXPECT_EQ(curl_big.error_code, CURLE_WRITE_ERROR);
  // What arrived before the cap may remain in the libcurl result, whereas the requester's result
  // below has to be empty.
  EXPECT_LE(curl_big.body.size(), WinHttpRequester::kMaxBodyInMemory);
  events_.Clear();
  HttpResult win_big = WinHttpPost(api_.Url("/big"), "{}", "");
  EXPECT_EQ(win_big.error_code, static_cast<int32_t>(WinHttpRequester::kErrorBodyTooLarge));
  EXPECT_TRUE(win_big.body.empty());
  EXPECT_FALSE(IsHttpPostSuccess(win_big));
  events_.Clear();

  // A download streams to its file: the same body passes whole there.
  api_.AddFile("/big.bin", big);
  MakeDownloadFolder();
  HttpResult dl = WinHttpDownload(api_.Url("/big.bin"), Win("big.bin"));
  EXPECT_EQ(dl.error_code, 0);
  // The size is kMaxBodyInMemory + 1, so one byte lost to the in-memory cap would show here.
  EXPECT_EQ(fs::file_size(NativeOf("big.bin")), big.size());
}

TEST_F(HttpFunctionsTest, CertificateFromAnotherCaIsRefusedByBothClients) {
  TestCa other;
  ApiServer foreign(ApiServer::Options{true, &other});
  foreign.SetReply("/x", ApiServer::Reply(200, "secret"));
  foreign.AddFile("/f.bin", "payload");
  const std::string url = foreign.Url("/x");
  // ca_bundle still names the CA of api_, which did not sign the foreign server's certificate.
  MakeDownloadFolder();

  HttpResult curl = CurlPost(url, "{}");
  EXPECT_EQ(curl.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(curl.http_code, 0);
  EXPECT_TRUE(curl.body.empty());
  HttpResult curl_dl = CurlDownload(foreign.Url("/f.bin"), Win("c.bin"), CurlLimits::Image());
  EXPECT_EQ(curl_dl.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(ReadFile(NativeOf("c.bin")), "");

  // The refused TLS session fails the send of the request head, which the second client does
  // not record: no status and no error, the failure shows as the missing status.
  HttpResult win = WinHttpPost(url, "{}", "");
  EXPECT_EQ(win.error_code, 0);
  EXPECT_EQ(win.http_code, 404);
  EXPECT_TRUE(win.body.empty());
  HttpResult win_dl = WinHttpDownload(foreign.Url("/f.bin"), Win("w.bin"));
  EXPECT_EQ(win_dl.error_code, 0);
  EXPECT_EQ(win_dl.http_code, 404);
  EXPECT_FALSE(fs::exists(NativeOf("w.bin")));

  EXPECT_TRUE(foreign.Requests().empty());
  EXPECT_GT(foreign.HandshakeFailures(), 0u);
  EXPECT_EQ(events_.Named(kMonitor).size(), 4u);
  for (const auto& e : events_.Named(kMonitor)) EXPECT_EQ(e.Get("cgi_request_result"), "-1");

  // The same server is accepted once its CA is the configured one.
  root_.SetSetting("ca_bundle", other.cert().string());
  EXPECT_EQ(CurlPost(url, "{}").body, "secret");
  EXPECT_EQ(WinHttpPost(url, "{}", "").body, "secret");
}

TEST_F(HttpFunctionsTest, CurlDownloadWritesWhateverArrives) {
  const std::string bytes = RandomBytes(300000, 3);
  api_.AddFile("/pkg/a.bin", bytes);
  MakeDownloadFolder();
  WriteFile(NativeOf("a.bin"), std::string(400000, 'o'));  // truncated, not overwritten in place

  HttpResult ok = CurlDownload(api_.Url("/pkg/a.bin"), Win("a.bin"), CurlLimits::Image());
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_NE(ok.header.find("Content-Length: 300000"), std::string::npos) << ok.header;
  EXPECT_EQ(ReadFile(NativeOf("a.bin")), bytes);
  RecordedEvent e = OnlyEvent();
  EXPECT_EQ(Keys(e), kSuccessKeys);
  EXPECT_EQ(e.Get("cgi_request_method"), "Download");

  // An error answer's page lands in the file; the failure event says "null" for the body.
  HttpResult missing = CurlDownload(api_.Url("/pkg/none.bin"), Win("b.bin"), CurlLimits::Image());
  EXPECT_EQ(missing.http_code, 404);
  EXPECT_EQ(missing.error_code, 0);
  EXPECT_EQ(ReadFile(NativeOf("b.bin")), "not found");
  e = OnlyEvent();
  EXPECT_EQ(Keys(e), kFailureKeys);
  EXPECT_EQ(e.Get("cgi_request_body"), "null");
  EXPECT_EQ(e.Get("cgi_request_http_code"), "404");
  EXPECT_EQ(e.Get("cgi_request_response_body"), "");

  // A file that cannot be created: errno, no request, no event.
  api_.ClearRequests();
  HttpResult nofile = CurlDownload(api_.Url("/pkg/a.bin"), u"C:\\no\\such\\folder\\a.bin", CurlLimits::Image());
  EXPECT_EQ(nofile.error_code, ENOENT);
  EXPECT_EQ(nofile.http_code, 0);
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_TRUE(events_.Named(kMonitor).empty());
}

TEST_F(HttpFunctionsTest, WinHttpDownloadStreamsToTheFileWithProgress) {
  const std::string bytes = RandomBytes(500000, 4);
  api_.AddFile("/pkg/w.bin", bytes);
  MakeDownloadFolder();
  std::vector<double> percents;
  HttpResult ok = WinHttpDownload(api_.Url("/pkg/w.bin"), Win("w.bin"), [&](double p) { percents.push_back(p); });
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_NE(ok.header.find("Content-Length: 500000"), std::string::npos);
  EXPECT_EQ(ReadFile(NativeOf("w.bin")), bytes);
  // back() on an empty vector is undefined, so the test stops here if no progress was reported.
  ASSERT_FALSE(percents.empty());
  EXPECT_DOUBLE_EQ(percents.back(), 100.0);
  RecordedEvent e = OnlyEvent();
  EXPECT_EQ(Keys(e), kSuccessKeys);
  EXPECT_EQ(e.Get("cgi_request_method"), "Download");
  EXPECT_EQ(e.Get("cgi_request_url"), api_.Url("/pkg/w.bin"));

  // The wide form of the URL and an error page.
  HttpResult missing = WinHttpDownload(utils::Utf8ToWide(api_.Url("/pkg/none.bin")), Win("m.bin"));
  EXPECT_EQ(missing.http_code, 404);
  EXPECT_EQ(missing.error_code, 0);
  EXPECT_EQ(ReadFile(NativeOf("m.bin")), "not found");
  e = OnlyEvent();
  EXPECT_EQ(e.Get("cgi_request_result"), "-1");
  EXPECT_EQ(e.Get("cgi_request_body"), "null");

  // A file that cannot be created: the bytes are dropped, the result is the requester's.
  HttpResult nofile = WinHttpDownload(api_.Url("/pkg/w.bin"), u"C:\\no\\such\\folder\\w.bin");
  // CurlDownload gives up before the request in this case; this call completes it and counts as a
  // success, so its result says nothing about whether the file exists.
  EXPECT_EQ(nofile.http_code, 200);
  EXPECT_EQ(nofile.error_code, 0);
  EXPECT_EQ(OnlyEvent().Get("cgi_request_result"), "0");
}

TEST_F(HttpFunctionsTest, WinHttpDownloadTakesTheGivenTimeouts) {
  api_.AddFile("/pkg/slow.bin", "x");
  // The stall is longer than the test's time limit, so waiting it out even once would fail the
  // test.
  api_.SetFaults("/pkg/slow.bin", {.stall = 5s});
  MakeDownloadFolder();
  const auto start = std::chrono::steady_clock::now();
  HttpResult r = WinHttpDownload(api_.Url("/pkg/slow.bin"), Win("s.bin"), {}, HttpTimeouts{0, 2000, 2000, 150});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error_code, 12002);
  EXPECT_EQ(r.http_code, 404);
  // Three attempts take about 450 ms. The limit of 4 s leaves slack for a slow machine and stays
  // below one 5 s stall.
  EXPECT_LT(took, 4s);  // three attempts of 150 ms, not the 30 s default
  EXPECT_EQ(OnlyEvent().Get("cgi_request_error_code"), "12002");
}

// The parts of a multipart/form-data body: the header block and the content of each.
struct FormPart {
  // The header lines of the part, without the blank line that ends them; content holds the bytes
  // after it, unchanged.
  std::string head;
  std::string content;
};
// Walks from delimiter to delimiter. A body that is not a multipart form, or is broken midway,
// gives an empty list and not the parts read so far, so a caller's check of the part count fails
// cleanly.
std::vector<FormPart> SplitForm(const RecordedRequest& r) {
  std::vector<FormPart> parts;
  const std::string type = r.Header("Content-Type");
  const size_t b = type.find("boundary=");
  if (type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return parts;
  // 9 is the length of "boundary=". The rest of the header value is taken as the boundary, so it
  // has to be the last parameter and unquoted.
  const std::string delim = "--" + type.substr(b + 9);
  size_t pos = r.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after the delimiter mark the end of the form.
    if (r.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CR LF
    const size_t head_end = r.body.find("\r\n\r\n", pos);
    // The CR LF before a delimiter belongs to the delimiter, not to the content, so it is part of
    // the search text.
    const size_t next = r.body.find("\r\n" + delim, pos);
    // A blank line found beyond the next delimiter would belong to a later part, which means this
    // one has no complete header block.
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) return {};
    // With the blank line at 60 and the next delimiter at 100, the content starts at 64 and is 100
    // - 60 - 4 = 36 bytes long. An empty part has its delimiter at 64 and gives length 0.
    parts.push_back({r.body.substr(pos, head_end - pos), r.body.substr(head_end + 4, next - head_end - 4)});
    // Skips the CR LF so that pos stands on the delimiter itself, as it did after the first find.
    pos = next + 2;
  }
  return parts;
}

TEST_F(HttpFunctionsTest, UploadSendsTheFileAsAFormPart) {
  const std::string file = RandomBytes(20000, 5);
  fs::create_directories(root_.Native("C:\\up"));
  WriteFile(root_.Native("C:\\up\\d.7z"), file);
  const std::string url = api_.Url(std::string(ApiServer::kUpload) + "?remote_path=a/b.7z");

  HttpResult r = CurlUploadFile(url, u"C:\\up\\d.7z");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());  // the answer's body is not kept
  EXPECT_FALSE(r.header.empty());
  RecordedEvent e = OnlyEvent();
  EXPECT_EQ(Keys(e), kSuccessKeys);
  EXPECT_EQ(e.Get("cgi_request_method"), "Post");

  // A file that does not exist still sends the form, with an empty file part; a failure then
  // describes the file (name and size) as the body, never its bytes.
  api_.SetFaults(ApiServer::kUpload, {.status = 500, .times = 1});
  HttpResult gone = CurlUploadFile(url, u"C:\\up\\missing.7z");
  EXPECT_EQ(gone.http_code, 500);
  e = OnlyEvent();
  EXPECT_EQ(e.Get("cgi_request_result"), "-1");
  // The file's name without its folder, and size 0 because there is nothing to read.
  EXPECT_EQ(e.Get("cgi_request_body"), "file:missing.7z;size:0");
  // The fault is armed for one request, so it is set again before this upload.
  api_.SetFaults(ApiServer::kUpload, {.status = 500, .times = 1});
  CurlUploadFile(url, u"C:\\up\\d.7z");
  EXPECT_EQ(OnlyEvent().Get("cgi_request_body"), "file:d.7z;size:20000");

  auto reqs = api_.RequestsTo(ApiServer::kUpload);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].query, "remote_path=a/b.7z");
  // The order is the good upload, the missing file, then the failed upload of the real file. The
  // parts must be the same in each but for the content of the second.
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    auto parts = SplitForm(reqs[i]);
    ASSERT_EQ(parts.size(), 3u) << reqs[i].raw_head;
    // This name and the next end in a colon and are form fields inside the body, not HTTP headers
    // of the request.
    EXPECT_NE(parts[0].head.find("Content-Disposition: form-data; name=\"cache-control:\""), std::string::npos);
    EXPECT_EQ(parts[0].content, "no-cache");
    EXPECT_NE(parts[1].head.find("Content-Disposition: form-data; name=\"content-type:\""), std::string::npos);
    EXPECT_EQ(parts[1].content, "multipart/form-data");
    // The part carries the fixed file name "data". The local name d.7z does not go out here.
    EXPECT_NE(parts[2].head.find("Content-Disposition: form-data; name=\"file\"; filename=\"data\""),
              std::string::npos);
    EXPECT_NE(parts[2].head.find("Content-Type: application/octet-stream"), std::string::npos);
    EXPECT_EQ(parts[2].content, i == 1 ? "" : file);
  }
}

TEST_F(HttpFunctionsTest, ParallelCallsKeepTheirOwnResultsAndEvents) {
  api_.SetHandler("/echo", [](const RecordedRequest& r) { return ApiServer::Reply(200, "echo:" + r.body); });
  const std::string url = api_.Url("/echo");
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own element and no vector is
  // reallocated while others use it.
  std::vector<std::string> curl_bodies(kThreads), win_bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and lives until the joins.
    threads.emplace_back([&, i] {
      curl_bodies[i] = CurlPost(url, "c" + std::to_string(i)).body;
      win_bodies[i] = WinHttpPost(url, "w" + std::to_string(i), "").body;
    });
  }
  // The results may be read once every writer has finished, so the joins come before the checks.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(curl_bodies[i], "echo:c" + std::to_string(i));
    EXPECT_EQ(win_bodies[i], "echo:w" + std::to_string(i));
  }
  // 8 threads with two posts each make 16 events. Their order depends on scheduling, so just the
  // number is checked.
  EXPECT_EQ(events_.Named(kMonitor).size(), 2u * kThreads);
}


// Time bounds of libcurl against servers that never finish: each request fails within its
// time-out (here shrunk to about a second) with CURLE_OPERATION_TIMEDOUT.
TEST_F(HttpFunctionsTest, HostileServersEndLibcurlRequestsWithinTheirTimeouts) {
  root_.SetSetting("http_connect_timeout_ms", 1000);
  root_.SetSetting("http_stall_timeout_ms", 1000);
  root_.SetSetting("http_request_timeout_ms", 3000);
  MakeDownloadFolder();
  fs::create_directories(root_.Native("C:\\up"));
  WriteFile(root_.Native("C:\\up\\d.7z"), std::string(1000, 'd'));
  struct Case {
    const char* what;
    bool mute;
    ApiServer::Faults faults;
    std::function<HttpResult(const std::string& url)> call;
  };
  auto post = [](const std::string& url) { return CurlPost(url, "{}"); };
  auto icon = [&](const std::string& url) { return CurlDownload(url, Win("i.png"), CurlLimits::Image()); };
  auto installer = [&](const std::string& url) { return CurlDownload(url, Win("n.bin"), CurlLimits{}); };
  auto upload = [](const std::string& url) { return CurlUploadFile(url, u"C:\\up\\d.7z"); };
  const std::vector<Case> cases = {
      {"post: accepts and never answers (no handshake)", true, {}, post},
      {"post: reads the request and never answers", false, {.stall = 60s}, post},
      {"post: a header line every 200 ms", false, {.header_flood = true, .header_drip = 200ms}, post},
      {"icon: a body byte every 100 ms", false, {.endless_body = true, .body_drip = 100ms}, icon},
      {"installer: a body byte every 100 ms", false, {.endless_body = true, .body_drip = 100ms}, installer},
      {"upload: accepts and never answers", true, {}, upload},
      {"upload: reads the file and never answers", false, {.stall = 60s}, upload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApiServer server;
    server.Configure(root_);
    server.SetDefaultFaults(c.faults);
    server.SetMute(c.mute);
    const auto t0 = std::chrono::steady_clock::now();
    HttpResult r = c.call(server.Url(ApiServer::kUpload));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(IsHttpSuccess(r));
    server.SetMute(false);
    events_.Clear();
  }
}

TEST_F(HttpFunctionsTest, LibcurlSpeaksHttpsOnly) {
  MakeDownloadFolder();
  ApiServer plain(ApiServer::Options{false, nullptr});
  plain.AddFile("/i.png", "plain");
  const std::string port = std::to_string(plain.port());
  const std::vector<std::string> urls = {"file:///etc/passwd",
                                         "file:///dev/zero",
                                         "dict://127.0.0.1:" + port + "/d:chosen-bytes",
                                         "gopher://127.0.0.1:" + port + "/_chosen-bytes",
                                         "http://127.0.0.1:" + port + "/i.png",
                                         "ftp://127.0.0.1:" + port + "/i.png"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    HttpResult r = CurlDownload(url, Win("i.png"), CurlLimits::Image());
    EXPECT_EQ(r.error_code, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(fs::file_size(NativeOf("i.png")), 0u);
    EXPECT_EQ(CurlPost(url, "{}").error_code, CURLE_UNSUPPORTED_PROTOCOL);
  }
  EXPECT_EQ(plain.Connections(), 0u);
  // A redirect to a scheme other than https is not taken either.
  api_.SetReply("/moved", ApiServer::Reply(302, "", "", {{"Location", "http://127.0.0.1:" + port + "/i.png"}}));
  HttpResult moved = CurlDownload(api_.Url("/moved"), Win("i.png"), CurlLimits::Image());
  EXPECT_EQ(moved.http_code, 302);
  EXPECT_EQ(plain.Connections(), 0u);
}

// The caps hold while the answer arrives, whatever length it announces (or none).
TEST_F(HttpFunctionsTest, DownloadsStopAtTheirCap) {
  MakeDownloadFolder();
  constexpr uint64_t kCap = 1 << 20;
  api_.AddFile("/two.bin", std::string(2 << 20, 't'));
  api_.AddFile("/one.bin", std::string(kCap, 'o'));
  api_.SetFaults("/endless", {.endless_body = true});
  struct Case {
    const char* path;
    int32_t curl_error;
    uint32_t win_error;
  };
  const Case cases[] = {{"/endless", CURLE_FILESIZE_EXCEEDED, WinHttpRequester::kErrorBodyTooLarge},
                        {"/two.bin", CURLE_FILESIZE_EXCEEDED, WinHttpRequester::kErrorBodyTooLarge},
                        {"/one.bin", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto t0 = std::chrono::steady_clock::now();
    HttpResult curl = CurlDownload(api_.Url(c.path), Win("c.bin"), CurlLimits{kCap, 0});
    EXPECT_EQ(curl.error_code, c.curl_error);
    EXPECT_LE(fs::file_size(NativeOf("c.bin")), kCap);
    HttpResult win = WinHttpDownload(api_.Url(c.path), Win("w.bin"), {}, std::nullopt, kCap);
    EXPECT_EQ(win.error_code, static_cast<int32_t>(c.win_error));
    EXPECT_EQ(fs::exists(NativeOf("w.bin")), c.win_error == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  }
}

// The upload streams from the file: a 100 MiB archive does not pass through memory (measured in
// a fresh process: its peak resident size over what it had before the upload).
TEST_F(HttpFunctionsTest, UploadStreamsTheFile) {
  constexpr size_t kSize = 100u << 20;
  fs::create_directories(root_.Native("C:\\up"));
  {
    std::ofstream out(root_.Native("C:\\up\\big.7z"), std::ios::binary);
    const std::string block(1 << 20, 'z');
    for (size_t i = 0; i < kSize / block.size(); ++i) out << block;
  }
  const std::string url = api_.Url(std::string(ApiServer::kUpload) + "?remote_path=big.7z");
  // Under AddressSanitizer freed blocks wait in a quarantine (256 MiB) that would count as
  // resident: the child keeps a small one, so that what it measures is the program's own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_.Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1");
  ProgramResult run = RunProgram(FixturePath("upload_probe"), {url, "C:\\up\\big.7z"}, 60000);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  long error = -1, http = 0, before = 0, peak = 0;
  ASSERT_EQ(std::sscanf(run.output.c_str(), "%ld %ld %ld %ld", &error, &http, &before, &peak), 4) << run.output;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(http, 200);
  // Generous: reading the archive into memory cost twice its size.
  EXPECT_LT((peak - before) / 1024, 40) << "peak " << peak / 1024 << " MiB, before " << before / 1024 << " MiB";
  auto reqs = api_.RequestsTo(ApiServer::kUpload);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_GT(reqs[0].body.size(), kSize);
}

}  // namespace
}  // namespace kestrio::test
