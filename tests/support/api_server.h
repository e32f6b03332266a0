#pragma once
// A loopback HTTPS (or plain HTTP) server standing in for the maker's API and its package host.
//
//   ApiServer api;                                   // TLS, own CA, port chosen by the OS
//   api.Configure(root);                             // api hosts and ca_bundle -> this server
//   api.SetReply(ApiServer::kComponentList, {200, R"({"code":0})"});
//   api.AddFile("/pkg/a.7z", bytes);                 // GET/HEAD with Range
//   api.SetFaults(ApiServer::kComponentList, {.status = 500, .times = 1});
//   ... run the code under test ...
//   auto reqs = api.RequestsTo(ApiServer::kComponentList);  // method, query, headers, body
//
// Every request is recorded (also the refused ones) before it is answered. Routes are exact
// paths (the query is not part of the match); an unknown path answers 404. The API routes
// exist from the start and answer 200 with "{}" until a test sets their reply.
// Connections are served on threads of their own, with keep-alive; the destructor (or Stop)
// ends stalls at once, closes every connection and joins the threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace kestrio::test {

class TestSysroot;

struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line
  std::string path;     // target without the query
  std::string query;    // after '?', undecoded ("" when none)
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, values trimmed
  std::string raw_head;  // request line and header lines exactly as received, with the empty line
  std::string body;      // decoded when it came chunked
  uint64_t connection = 0;  // number of the connection it came on (1, 2, ...)

  // First value of a header (case-insensitive name); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class ApiServer {
 public:
  static constexpr const char* kComponentList = "/v3/vevid_client_update";
  static constexpr const char* kUpdatePolicy = "/pc_pdr/vevid_get_downloader_policy";
  static constexpr const char* kAppDetail = "/pc_pdr_client/vevid_get_app_detail";
  static constexpr const char* kUpload = "/upload/callback_log";
  static constexpr const char* kSupportGroup = "/pcpdropen/vevid_recall";

  struct Options {
    bool tls = true;
    // The CA that signs the server's certificate; null: a CA of the server's own.
    TestCa* ca = nullptr;
  };

  struct Reply {
    Reply() = default;
    Reply(int status_, std::string body_ = {}, std::string content_type_ = "application/json",
          std::vector<std::pair<std::string, std::string>> headers_ = {})
        : status(status_), body(std::move(body_)), content_type(std::move(content_type_)),
          headers(std::move(headers_)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";  // "" sends no Content-Type
    // Extra header lines. A Content-Length given here replaces the server's own (so its
    // letter case can be chosen).
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // send the body chunked, without Content-Length
  };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  enum class Drop {
    None,
    BeforeHead,  // close the connection once the request is read, answering nothing
    MidBody,     // send the head and half of the body, then close
  };
  enum class StallAt { BeforeHead, MidBody };

  struct Faults {
    int status = 0;                      // answer with this status and a short page (404, 500 ...)
    bool empty_body = false;             // answer with the route's status and an empty body
    std::chrono::milliseconds stall{0};  // wait this long (at most 60 s; Stop ends it) ...
    StallAt stall_at = StallAt::BeforeHead;  // ... before the head or after half of the body
    Drop drop = Drop::None;
    bool ignore_range = false;           // files: answer a Range request with the whole file (200)
    uint64_t rate_limit = 0;             // body bytes per second per connection; 0 = no limit
    bool require_user_agent = false;     // 403 for a request without a (non-empty) User-Agent
    int times = -1;                      // apply to the next `times` requests only; -1 = always
    bool ranged_only = false;            // apply only to requests that carry a Range header
    int skip = 0;                        // let this many matching requests pass first
    // A hostile answer: the status line, then header lines without end (each about 100 bytes),
    // one every `header_drip` (0: as fast as the client takes them), until the client goes
    // away or the server stops. The headers never end, so no body follows.
    bool header_flood = false;
    std::chrono::milliseconds header_drip{0};
    // With header_flood: the head ends after this many flood lines and a two-byte body "{}"
    // follows (0: the head never ends).
    int flood_lines = 0;
    // An informational "100 Continue" head goes out first (before the flood or the answer).
    bool continue_first = false;
    // A hostile answer: a 200 head without length, then body bytes without end (one byte every
    // `body_drip`, or as fast as the client takes them), until the client goes away or the
    // server stops.
    bool endless_body = false;
    std::chrono::milliseconds body_drip{0};
  };

  explicit ApiServer(Options options);
  ApiServer() : ApiServer(Options{}) {}
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  std::string host() const;                         // "127.0.0.1:<port>"
  std::string Url(std::string_view path_query) const;  // "https://127.0.0.1:<port><path_query>"
  // The CA bundle that trusts this server ("" in plain-HTTP mode).
  std::filesystem::path ca_cert() const;
  // Points the program at this server: the settings api_host, api_test_host and ca_bundle.
  void Configure(TestSysroot& root) const;

  // Routes. A handler runs on the connection's thread and may call the server.
  void SetReply(const std::string& path, Reply reply);
  void SetHandler(const std::string& path, Handler handler);
  // A file served at `path` for GET and HEAD, with single-range Range support (206, 416) and an
  // ETag that changes with the bytes.
  void AddFile(const std::string& path, std::string bytes);
  void RemoveRoute(const std::string& path);

  // Faults for one path, or for every path that has none of its own.
  void SetFaults(const std::string& path, Faults faults);
  void SetDefaultFaults(Faults faults);
  void ClearFaults();

  // Records.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  size_t RequestCount(std::string_view path) const;
  // Waits until `n` requests in all have been recorded; false when the time ran out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  uint64_t Connections() const;         // connections accepted
  uint64_t BodyBytesSent() const;       // answer body bytes written, all routes
  uint64_t HandshakeFailures() const;   // TLS handshakes that did not complete

  // A mute server: connections accepted from now on are held open and never read or answered
  // (no TLS handshake either) until SetMute(false), Stop, or 60 s have passed.
  void SetMute(bool mute);

  // Stops serving (the destructor calls it).
  void Stop();

 private:
  struct Route {
    Handler handler;
    std::shared_ptr<const std::string> file;  // set for file routes
    std::string etag;
  };
  struct FaultState {
    Faults faults;
    int left = -1;
    int skip = 0;
  };
  class Conn;

  void AcceptLoop();
  void Serve(int fd, uint64_t id);
  // False when the connection must close.
  bool HandleOne(Conn& conn, uint64_t id);
  std::optional<Faults> TakeFaults(const std::string& path, bool ranged);
  bool StallFor(std::chrono::milliseconds d);
  bool WriteBody(Conn& conn, std::string_view body, const Faults& f, bool chunked);

  bool tls_;
  std::unique_ptr<TestCa> own_ca_;
  std::filesystem::path ca_cert_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool mute_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, FaultState> faults_;
  std::optional<FaultState> default_faults_;
  std::vector<RecordedRequest> records_;
  uint64_t connections_ = 0;
  uint64_t handshake_failures_ = 0;
  std::atomic<uint64_t> body_bytes_{0};
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Worker> acceptor_;
};

// A loopback port that nothing listens on (a server's port, just closed).
uint16_t DeadPort();

}  // namespace kestrio::test
