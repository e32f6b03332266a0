/*
 * Runs TcpUploader over real loopback sockets against a report server that answers as each test
 * prescribes, and checks the upload result, the response bytes, the elapsed time and the text
 * printed to stdout. The fixture builds request frames with BuildRequestPayload and hands them to
 * the uploader, while the server records the events it decodes for comparison. The process-wide
 * Vispar::State() is shared by these tests: its transport_running flag selects the short or long
 * time-outs, so the flag must be set before an upload starts.
 */
#include "vispar_sdk/src/report/tcp_uploader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/packet/report_packet.h"
#include "vispar_sdk/src/report/vispar_settings.h"

using namespace std::chrono_literals;
using kestrio::test::ReportAnswer;
using kestrio::test::ReportServer;
using kestrio::test::TestSysroot;
using Clock = std::chrono::steady_clock;

namespace {

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Reads the steady clock, so a change of the system time cannot disturb the time checks. The cast
// truncates: 449.9 ms counts as 449.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The success rule of an answer: anything but a decoded result of -1 is accepted.
bool Accepted(const std::string& answer) {
  auto sock = Vispar::ParseSocketResponse(answer.data(), answer.size());
  // An answer whose outer frame does not parse is accepted, and so is one whose inner package does
  // not parse below. Only a fully decoded -1 refuses; a result of 1 is accepted.
  if (!sock) return true;
  auto rp = Vispar::ParseResponsePackage(sock->body);
  return !rp || rp->result != -1;
}

class TcpUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Configure(root_);
    // Both values are taken before the overrides below, so TearDown can put the process-wide state
    // back for the next test.
    saved_config_ = Vispar::State().config;
    saved_running_ = Vispar::State().transport_running.load();
    Vispar::State().config.app_key = "TESTAPPKEY000001";
    // The shorter time-outs of a stopping transport keep the waits of these tests short.
    SetRunning(false);
  }
  void TearDown() override {
    Vispar::State().config = saved_config_;
    Vispar::State().transport_running = saved_running_;
  }
  // Tests that need the longer time-outs call this at their start, after SetUp has cleared the
  // flag.
  static void SetRunning(bool running) { Vispar::State().transport_running = running; }

  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and would not compile in a
  // function that returns a string. After a failed build the test goes on with whatever the frame
  // holds.
  std::string Payload(const std::string& code, Vispar::ParamMap params = {}) {
    std::string frame;
    EXPECT_TRUE(Vispar::BuildRequestPayload(code, params, frame));
    return frame;
  }
  // The response is appended to, not replaced, so callers pass an empty string unless they mean to
  // keep a prefix.
  bool Send(const std::string& data, std::string& response) {
    return uploader_.Upload(Vispar::ReportHost(), Vispar::ReportPort(), data, response);
  }

  // Declared before the server so that it is constructed first and destroyed last; SetUp passes it
  // to the server's Configure.
  TestSysroot root_;
  ReportServer server_;
  TcpUploader uploader_;
  VisparConfig saved_config_;
  bool saved_running_ = false;
};

}  // namespace

TEST_F(TcpUpload, PacketReachesTheServerWithTheSameFields) {
  SetRunning(true);
  const std::string frame = Payload("env_status", {{"event_time", "1700000000999"}, {"cpu", "x|y"}});
  std::string response;
  ASSERT_TRUE(Send(frame, response));
  ASSERT_TRUE(server_.WaitForEvents(1, 5s));
  const auto ev = server_.Events().at(0);
  EXPECT_EQ(ev.frame, frame);
  EXPECT_EQ(ev.app_key, "TESTAPPKEY000001");
  EXPECT_EQ(ev.event_code, "env_status");
  EXPECT_EQ(ev.event_time, 1700000000999LL);
  // The pipe is escaped when the frame is built, and the server reports the parameter in its
  // escaped form.
  EXPECT_EQ(ev.Param("cpu"), "x%7Cy");
  EXPECT_EQ(ev.session_key, Vispar::SessionKeyBlock().key);
  EXPECT_TRUE(server_.Errors().empty());
  auto sock = Vispar::ParseSocketResponse(response.data(), response.size());
  ASSERT_TRUE(sock);
  auto rp = Vispar::ParseResponsePackage(sock->body);
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->result, 0);
}

TEST_F(TcpUpload, EachScriptedAnswerGivesItsResult) {
  struct Case {
    const char* name;
    ReportAnswer answer;
    bool uploaded;        // Upload's result
    bool accepted;        // the answer's verdict, when uploaded
    bool empty_response;
  };
  const Case cases[] = {
      {"result 0", ReportAnswer::Result(0), true, true, false},
      {"result -1", ReportAnswer::Result(-1), true, false, false},
      {"result 1", ReportAnswer::Result(1), true, true, false},
      {"garbage", ReportAnswer::Garbage(), true, true, false},
      {"closed without an answer", ReportAnswer::Close(), true, true, true},
      {"reset", ReportAnswer::Reset(), false, false, true},
      {"silence", ReportAnswer::Stall(), false, false, true},
  };
  // All answers are queued before the first upload and used up one per request, so both loops must
  // go through the cases in the same order.
  for (const Case& c : cases) server_.Script({c.answer});
  size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response;
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const bool ok = Send(Payload("scripted", {{"case", c.name}}), response);
    const long long ms = MsSince(start);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.uploaded);
    // A failed upload has no verdict to check, so the accepted column is ignored for the reset and
    // silence cases.
    if (ok) {
      EXPECT_EQ(Accepted(response), c.accepted);
    }
    EXPECT_EQ(response.empty(), c.empty_response);
    // The count rises for every case, even a failed upload, because the request itself reaches the
    // server before the answer goes wrong.
    EXPECT_TRUE(server_.WaitForEvents(++events, 5s));
    EXPECT_EQ(server_.Events().back().Param("case"), Vispar::EscapeParamValue(c.name));
    if (c.answer.kind == ReportAnswer::Kind::kStall) {
      // The receive time-out of a stopping transport.
      EXPECT_GE(ms, 450);
      EXPECT_LT(ms, 2000);
      // On Linux 11 is EAGAIN, which recv gives when its time-out expires; 104 below is
      // ECONNRESET.
      EXPECT_EQ(out, "recv failed with error: 11\n");
    } else if (c.answer.kind == ReportAnswer::Kind::kReset) {
      EXPECT_EQ(out, "recv failed with error: 104\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
  // One connection per case shows that the uploader does not retry by itself, not even after a
  // reset or a time-out.
  EXPECT_EQ(server_.Connections(), std::size(cases));
}

TEST_F(TcpUpload, SilentServerEndsWithinTheRunningTimeOut) {
  SetRunning(true);
  server_.SetAnswer(ReportAnswer::Stall("partial"));
  std::string response;
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  EXPECT_FALSE(Send(Payload("stalled"), response));
  const long long ms = MsSince(start);
  // Ends the capture and drops the text. Without this call the next CaptureStdout in the process
  // would abort, as only one capture may be active.
  testing::internal::GetCapturedStdout();
  // This window does not overlap the 450 to 2000 ms expected of a stopping transport, so the test
  // proves that the flag picks the time-out.
  EXPECT_GE(ms, 2900);
  EXPECT_LT(ms, 5000);
  // What arrived before the silence stays in the response.
  EXPECT_EQ(response, "partial");
}

TEST_F(TcpUpload, LongAnswerArrivesWholeAndInOrder) {
  // Random bytes can include zeros, so an answer handled as a C string would be cut short and fail
  // the comparison.
  const std::string answer = Random(5000);
  server_.SetAnswer(ReportAnswer::Raw(answer));
  // The prefix proves that the upload appends to the caller's string.
  std::string response = "kept:";
  ASSERT_TRUE(Send(Payload("long"), response));
  EXPECT_EQ(response, "kept:" + answer);

  // An answer past the size cap fails the upload.
  server_.SetAnswer(ReportAnswer::Raw(std::string(TcpUploader::kMaxAnswerSize + 1, 'a')));
  std::string big;
  EXPECT_FALSE(Send(Payload("too long"), big));
  EXPECT_LE(big.size(), TcpUploader::kMaxAnswerSize);
}

TEST_F(TcpUpload, DrippingServerEndsAtTheDeadline) {
  // One byte every 100 ms never trips the receive time-out; the overall deadline ends it.
  server_.SetAnswer(ReportAnswer::Drip(std::string(200, 'd'), 100ms));
  std::string response;
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  EXPECT_FALSE(Send(Payload("drip"), response));
  const long long ms = MsSince(start);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2500);
  // The whole answer would take about 20 s (200 bytes, 100 ms apart). Stopping after 0.9 to 2.5 s
  // leaves roughly 9 to 25 bytes, so the response is neither empty nor complete.
  EXPECT_FALSE(response.empty());
  EXPECT_LT(response.size(), 200u);
}

TEST_F(TcpUpload, EmptyDataIsNotSent) {
  std::string response;
  EXPECT_FALSE(Send("", response));
  EXPECT_TRUE(response.empty());
  // The connection was made and closed at once; the server saw no request.
  for (int i = 0; i < 100 && server_.Connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server_.Events().empty());
  EXPECT_TRUE(server_.Errors().empty());
}

TEST_F(TcpUpload, UnreachableServerFails) {
  // A closed port: refused at once.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel chose this port because bind was given port 0. It is read before the close, after
  // which nothing listens there.
  const int closed_port = ntohs(addr.sin_port);
  ::close(probe);
  std::string response;
  auto start = Clock::now();
  EXPECT_FALSE(uploader_.Upload("127.0.0.1", closed_port, Payload("refused"), response));
  // Below the 450 ms minimum of the time-out cases, so the refusal was reported without waiting
  // for a time-out.
  EXPECT_LT(MsSince(start), 400);

  // Bad ports never reach the network.
  EXPECT_FALSE(uploader_.Upload("127.0.0.1", 0, "x", response));
  // 70000 does not fit in 16 bits; cut down to a port it would become 4464, so the range must be
  // checked before the conversion.
  EXPECT_FALSE(uploader_.Upload("127.0.0.1", 70000, "x", response));
  EXPECT_FALSE(uploader_.Upload("", 8081, "x", response));

  // A listener whose queue is full and that never accepts: the connection is not answered.
  int full = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address still holds the closed port; zero asks the kernel for a new one.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connecting to a queue that is already full returns at once and does
    // not hang the test.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The sockets stay open until the upload has ended, because each one may hold a place in the
    // queue.
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(50ms);
  testing::internal::CaptureStdout();
  start = Clock::now();
  EXPECT_FALSE(uploader_.Upload("127.0.0.1", ntohs(addr.sin_port), Payload("queue full"), response));
  const long long ms = MsSince(start);
  testing::internal::GetCapturedStdout();
  // The connect wait, or (when the kernel completed the handshake anyway) the receive time-out.
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 2000);
  for (int f : fillers) ::close(f);
  ::close(full);
}

TEST_F(TcpUpload, HostNamesResolveAndUploadsRunConcurrently) {
  std::string response;
  ASSERT_TRUE(uploader_.Upload("localhost", server_.port(), Payload("by name"), response));
  EXPECT_TRUE(Accepted(response));

  const int n = 8;
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector<bool> packs its elements into shared bytes, so the
  // same writes would be a data race.
  std::vector<int> ok(n, 0);
  for (int i = 0; i < n; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      std::string frame, r;
      // A failed build leaves ok[i] at 0, which the check after the joins reports.
      if (!Vispar::BuildRequestPayload("parallel", {{"i", std::to_string(i)}}, frame)) return;
      ok[i] = TcpUploader().Upload(Vispar::ReportHost(), Vispar::ReportPort(), frame, r) && Accepted(r);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) EXPECT_TRUE(ok[i]) << i;
  // Nine events: the one sent by name and the eight parallel ones.
  ASSERT_TRUE(server_.WaitForEvents(n + 1, 5s));
  std::set<std::string> seen;
  for (const auto& ev : server_.Events())
    if (ev.event_code == "parallel") seen.insert(ev.Param("i"));
  // The set drops duplicates, so eight entries mean that each thread's event arrived with its own
  // number.
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
}
