// The loopback API server's own switches, seen through libcurl (the program's first client),
// so later tests can rely on them.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/api_server.h"
#include "support/scoped_env.h"

namespace kestrio::test {
namespace {

using namespace std::chrono_literals;

// Tests start their own loopback ApiServer, give paths a reply, a file or faults, and send real
// requests through CurlRequest. A CurlAnswer keeps the transfer result apart from the HTTP status:
// a 403 is still CURLE_OK, and a connection dropped before the head has an error code and no
// status. Where the request itself matters, the test also reads what the server recorded. Servers
// made with Options{false, nullptr} speak plain HTTP; the others use TLS with a CA that
// CurlRequest hands to libcurl.
struct CurlAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl takes a return value other than size * n as a write error and aborts the transfer, so
// the full count has to go back.
size_t Collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// A libcurl GET or POST with the library's defaults (no User-Agent) and the server's CA.
CurlAnswer CurlRequest(const ApiServer& api, const std::string& path, const std::string* post = nullptr,
                       const char* range = nullptr, const char* agent = nullptr) {
  CurlAnswer a;
  CURL* c = curl_easy_init();
  std::string url = api.Url(path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which matters because one test calls this from a second
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Turns proxies off for every host, so proxy variables in the environment cannot divert the
  // request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (api.tls()) curl_easy_setopt(c, CURLOPT_CAINFO, api.ca_cert().c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (post) {
    // libcurl keeps this pointer without copying the data, so the string has to live until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  }
  if (range) curl_easy_setopt(c, CURLOPT_RANGE, range);
  if (agent) curl_easy_setopt(c, CURLOPT_USERAGENT, agent);
  a.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(c);
  return a;
}

TEST(ApiServer, RefusingRequestsWithoutUserAgentFailsLibcurl) {
  ApiServer api;
  api.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, R"({"code":0})"));
  api.SetDefaultFaults({.require_user_agent = true});
  std::string body = R"({"a":1})";
  CurlAnswer plain = CurlRequest(api, ApiServer::kComponentList, &body);
  // The refusal is an ordinary HTTP answer, so the transfer itself counts as a success.
  EXPECT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(plain.status, 403);
  CurlAnswer named = CurlRequest(api, ApiServer::kComponentList, &body, nullptr, "kestrio_install");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body, R"({"code":0})");
  auto reqs = api.RequestsTo(ApiServer::kComponentList);
  ASSERT_EQ(reqs.size(), 2u) << "refused requests are recorded too";
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_FALSE(reqs[0].HasHeader("User-Agent"));
}

TEST(ApiServer, RangesOnFiles) {
  ApiServer api;
  api.AddFile("/pkg/f.bin", "0123456789");
  struct Case {
    const char* range;
    long status;
    const char* body;
  };
  // Both ends of a range count, so 2-4 is three bytes. 8-100 is cut at the end of the file and
  // gives bytes 8 and 9; 10- starts just past the last byte of the ten and gets 416.
  const Case cases[] = {
      {nullptr, 200, "0123456789"}, {"2-4", 206, "234"}, {"7-", 206, "789"},
      {"-3", 206, "789"},           {"8-100", 206, "89"}, {"10-", 416, ""},
  };
  for (const Case& c : cases) {
    CurlAnswer a = CurlRequest(api, "/pkg/f.bin", nullptr, c.range);
    EXPECT_EQ(a.status, c.status) << (c.range ? c.range : "none");
    EXPECT_EQ(a.body, c.body) << (c.range ? c.range : "none");
  }
  api.SetFaults("/pkg/f.bin", {.ignore_range = true});
  CurlAnswer whole = CurlRequest(api, "/pkg/f.bin", nullptr, "2-4");
  // A server that ignores the range answers 200 with the whole file, so the status is what tells a
  // client that it did not get a part.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
}

TEST(ApiServer, FaultsCountDownAndStatusPages) {
  ApiServer api(ApiServer::Options{false, nullptr});
  api.SetReply(ApiServer::kUpdatePolicy, ApiServer::Reply(200, "{\"ok\":1}"));
  // Spent after two answers; the third request gets the reply set above.
  api.SetFaults(ApiServer::kUpdatePolicy, {.status = 500, .times = 2});
  EXPECT_EQ(CurlRequest(api, ApiServer::kUpdatePolicy).status, 500);
  EXPECT_EQ(CurlRequest(api, ApiServer::kUpdatePolicy).status, 500);
  EXPECT_EQ(CurlRequest(api, ApiServer::kUpdatePolicy).body, "{\"ok\":1}");

  api.SetFaults(ApiServer::kUpdatePolicy, {.empty_body = true});
  CurlAnswer empty = CurlRequest(api, ApiServer::kUpdatePolicy);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  api.SetFaults(ApiServer::kUpdatePolicy, {.drop = ApiServer::Drop::BeforeHead});
  // libcurl's code for a connection closed before a single byte of the answer.
  EXPECT_EQ(CurlRequest(api, ApiServer::kUpdatePolicy).code, CURLE_GOT_NOTHING);

  EXPECT_EQ(CurlRequest(api, "/nowhere").status, 404);
  EXPECT_EQ(CurlRequest(api, ApiServer::kAppDetail).body, "{}") << "API routes answer before a test sets them";
}

TEST(ApiServer, LargeUploadWithQueryIsRecordedWhole) {
  ApiServer api;
  std::string big(3 * 1024 * 1024, 'u');
  // Marks the start of each 4096-byte block with a letter that advances per block, so a lost block
  // or swapped neighbours show up in the comparison; a uniform body would hide a swap.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  CurlAnswer a = CurlRequest(api, std::string(ApiServer::kUpload) + "?remote_path=a/b.zip", &big);
  EXPECT_EQ(a.status, 200);
  auto reqs = api.RequestsTo(ApiServer::kUpload);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "remote_path=a/b.zip");
  // Compared as a boolean, so a failure does not print 3 MiB twice.
  EXPECT_TRUE(reqs[0].body == big);
}

TEST(ApiServer, RateLimitPacesEachConnection) {
  ApiServer api(ApiServer::Options{false, nullptr});
  api.AddFile("/slow.bin", std::string(200 * 1024, 's'));
  // The check below is a floor without a ceiling, since a loaded machine can only make the
  // transfer longer.
  api.SetFaults("/slow.bin", {.rate_limit = 1024 * 1024});
  auto t0 = std::chrono::steady_clock::now();
  CurlAnswer a = CurlRequest(api, "/slow.bin");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(a.body.size(), 200u * 1024u);
  // The client cannot hold the whole body before size / rate has passed (195.3 ms).
  EXPECT_GE(took, 195ms);
}

TEST(ApiServer, StopEndsAStallAtOnce) {
  auto api = std::make_unique<ApiServer>(ApiServer::Options{false, nullptr});
  api->SetFaults(ApiServer::kSupportGroup, {.stall = 30s});
  std::thread client([&] { CurlRequest(*api, ApiServer::kSupportGroup); });
  // Stop must come while the request is stalled; without this wait it could run before the client
  // has connected.
  ASSERT_TRUE(api->WaitForRequests(1, 5s));
  auto t0 = std::chrono::steady_clock::now();
  api->Stop();
  // The thread uses *api, so it has to end before the server object does.
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace kestrio::test
