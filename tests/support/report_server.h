#pragma once
// A loopback report server for tests. It does what the real report server does: it holds an RSA
// key pair (made once per test process), takes one request frame per TCP connection, unwraps
// the session key with its private key, decrypts, inflates and decodes the frame, keeps the
// decoded events for assertions, and answers each connection as the test scripted it.
//
//   kestrio::test::TestSysroot root;
//   kestrio::test::ReportServer server;
//   server.Configure(root);                        // report_host, report_port, report_public_key
//   server.Script({ReportAnswer::Result(-1)});     // first connection refused, then the default
//   ... send ...
//   ASSERT_TRUE(server.WaitForEvents(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.Events()[0].event_code, "env_status");
//
// The session key block of the SDK is made once per process from the settings in force at its
// first use, so configure the root before the first packet is built. Every ReportServer of a
// process uses the same key pair.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrio::test {

class TestSysroot;

// The test key pair (RSA-1024), PEM: SubjectPublicKeyInfo and PKCS#8.
const std::string& ReportServerPublicKeyPem();
const std::string& ReportServerPrivateKeyPem();

// One decoded request.
struct ReportEvent {
  std::vector<std::pair<std::string, std::string>> header;  // socket header entries, wire order
  std::string session_key;                                   // unwrapped "vsp_key"
  // common.RequestPackage
  int32_t protocol = 0;
  std::string app_key;
  std::string sdk_version;
  std::string platform;
  size_t event_count = 0;
  // event.EventRecord (the first, and only, event)
  std::string event_code;
  int64_t event_time = 0;
  std::vector<std::pair<std::string, std::string>> params;  // as sent (escaped), wire order
  bool tag8 = false;
  int16_t tag9 = 0;
  std::string plain;  // the decrypted, inflated common.RequestPackage
  std::string frame;  // the frame as received

  // The value of a parameter as sent, "" when absent.
  std::string Param(std::string_view key) const;
  bool HasParam(std::string_view key) const;
  std::string Header(std::string_view key) const;
};

// How the server answers one connection. Every kind first reads the request frame.
struct ReportAnswer {
  enum class Kind {
    kResult,  // an encrypted answer whose response package holds `result`, then close
    kRaw,     // `bytes`, then close
    kClose,   // close without answering
    kStall,   // `bytes` (may be empty), then keep the connection open until the server stops
    kReset,   // reset the connection (RST) without answering
    kDrip,    // `bytes` one at a time every `interval`, then stall
  };
  Kind kind = Kind::kResult;
  int32_t result = 0;
  std::string bytes;
  std::chrono::milliseconds interval{0};

  static ReportAnswer Result(int32_t result);
  static ReportAnswer Garbage();  // bytes that decode to nothing, then close
  static ReportAnswer Raw(std::string bytes);
  static ReportAnswer Close();
  static ReportAnswer Stall(std::string first_bytes = {});
  static ReportAnswer Reset();
  static ReportAnswer Drip(std::string bytes, std::chrono::milliseconds interval);
};

class ReportServer {
 public:
  static constexpr const char* kHost = "127.0.0.1";

  // Listens on 127.0.0.1 at an ephemeral port; answers Result(0) unless told otherwise.
  ReportServer();
  // Ends every connection (stalled ones too) and joins the server's threads.
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  int port() const { return port_; }

  // Settings of the root that point the SDK at this server: report_host, report_port and
  // report_public_key.
  void Configure(TestSysroot& root) const;

  // The answer of every connection that has no scripted one.
  void SetAnswer(ReportAnswer answer);
  // Answers for the next connections, one each, in order; then the default again.
  void Script(std::vector<ReportAnswer> answers);
  // Chooses the answer from the decoded request (ahead of the script and the default), so that
  // concurrent requests get the answers meant for them. Requests that do not decode do not ask it.
  using Responder = std::function<ReportAnswer(const ReportEvent&)>;
  void SetResponder(Responder responder);

  std::vector<ReportEvent> Events() const;
  // Every request frame received (also those that did not decode), in arrival order.
  std::vector<std::string> Frames() const;
  // Waits until at least n events were decoded.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const;
  size_t Connections() const;
  // Connections whose request could not be decoded, with the reason.
  std::vector<std::string> Errors() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  ReportAnswer NextAnswer(const ReportEvent* decoded);
  bool Stopping() const;

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  ReportAnswer default_answer_ = ReportAnswer::Result(0);
  std::deque<ReportAnswer> script_;
  Responder responder_;
  std::vector<ReportEvent> events_;
  std::vector<std::string> frames_;
  std::vector<std::string> errors_;
  size_t connections_ = 0;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// ---- The server's side of the protocol, for tests that build or check bytes themselves ------

// Decodes a request frame with the test private key. False with a reason.
bool DecodeRequestFrame(std::string_view frame, ReportEvent& out, std::string* error = nullptr);

// The answer envelope (4-byte length, fields, attribute map in the body) with the attributes.
std::string EncodeEnvelope(const std::vector<std::pair<std::string, std::string>>& attributes);
// The encrypted answer body (gzip, AES-128-CBC with PKCS#7) of an envelope.
std::string EncryptAnswerBody(std::string_view session_key, std::string_view envelope);
// A whole answer frame whose response package holds result.
std::string BuildAnswerFrame(std::string_view session_key, int32_t result);
// A whole answer frame around an already encrypted body.
std::string FrameAnswer(std::string_view encrypted_body);
// A whole answer frame whose socket header map holds `entries` entries of two bytes each (a zero
// key, a zero value: the smallest entry the wire allows), then the body of BuildAnswerFrame.
// 500,000 entries make an answer just under the uploader's 1 MiB cap.
std::string BuildAnswerFrameWithHeader(std::string_view session_key, int32_t result, size_t entries);

}  // namespace kestrio::test
