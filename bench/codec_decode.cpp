// Reading a hostile answer: the report port's outer answer is not encrypted, so anything that
// answers there can send a socket header map of 500,000 two-byte entries in 1 MiB (the uploader's
// cap). The read must stay linear in the entry count. Goal: the 1 MiB answer in under 50 ms.
//   bench/bench_codec_decode
// The 62,500 .. 500,000 series shows the growth: time per entry should stay flat.
#include <benchmark/benchmark.h>

#include <string>

#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/packet/report_packet.h"

namespace {

void BM_DecodeAnswerWithHeaderEntries(benchmark::State& state) {
  static kestrio::test::TestSysroot* root = new kestrio::test::TestSysroot();
  static kestrio::test::ReportServer* server = [] {
    auto* s = new kestrio::test::ReportServer();
    s->Configure(*root);
    return s;
  }();
  (void)server;
  const std::string& key = Vispar::SessionKeyBlock().key;
  const size_t entries = static_cast<size_t>(state.range(0));
  const std::string answer = kestrio::test::BuildAnswerFrameWithHeader(key, -1, entries);
  for (auto _ : state) {
    auto sock = Vispar::ParseSocketResponse(answer.data(), answer.size());
    if (!sock || sock->header.size() != entries) state.SkipWithError("answer not read whole");
    auto rp = Vispar::ParseResponsePackage(sock->body);
    if (!rp || rp->result != -1) state.SkipWithError("refusal not read");
    benchmark::DoNotOptimize(rp);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(entries),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeAnswerWithHeaderEntries)->Arg(62500)->Arg(125000)->Arg(250000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
