// Cost of one report event on the reporting thread (packet build: encode, gzip, AES, frame), of
// parsing one answer, and of one upload to the loopback report server.
//   bench/bench_report_packet
#include <benchmark/benchmark.h>

#include <string>

#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/packet/report_packet.h"
#include "vispar_sdk/src/report/tcp_uploader.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace {

// A typical event: the SDK's keys, the static common parameters and a few of the caller's.
Vispar::ParamMap TypicalParams() {
  Vispar::ParamMap p;
  for (int i = 0; i < 45; ++i) p["A" + std::to_string(i)] = "value-" + std::to_string(i * 7919) + "-text";
  p["event_time"] = "1700000000000";
  p["log_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  p["A3"] = "0123456789abcdef0123456789abcdef";
  return p;
}

struct Env {
  kestrio::test::TestSysroot root;
  kestrio::test::ReportServer server;
  Env() {
    server.Configure(root);
    Vispar::State().config.app_key = "BENCHAPPKEY00001";
    Vispar::SessionKeyBlock();
  }
};

Env& Environment() {
  static Env* env = new Env();
  return *env;
}

void BM_BuildRequestPayload(benchmark::State& state) {
  Environment();
  const Vispar::ParamMap params = TypicalParams();
  std::string frame;
  for (auto _ : state) {
    Vispar::BuildRequestPayload("env_status", params, frame);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_BuildRequestPayload);

void BM_ParseAnswer(benchmark::State& state) {
  Environment();
  const std::string answer = kestrio::test::BuildAnswerFrame(Vispar::SessionKeyBlock().key, 0);
  for (auto _ : state) {
    auto sock = Vispar::ParseSocketResponse(answer.data(), answer.size());
    auto rp = Vispar::ParseResponsePackage(sock->body);
    benchmark::DoNotOptimize(rp);
  }
}
BENCHMARK(BM_ParseAnswer);

void BM_UploadLoopback(benchmark::State& state) {
  Env& env = Environment();
  std::string frame;
  Vispar::BuildRequestPayload("env_status", TypicalParams(), frame);
  TcpUploader uploader;
  for (auto _ : state) {
    std::string response;
    if (!uploader.Upload(Vispar::ReportHost(), Vispar::ReportPort(), frame, response)) state.SkipWithError("upload failed");
  }
  (void)env;
}
BENCHMARK(BM_UploadLoopback)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
