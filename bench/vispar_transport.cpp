// Delivery through the whole reporting SDK on loopback: events per second from
// VisparClient::Report on the caller's thread until their rows are deleted after the server
// accepted them, and the caller-side latency of one Report call (p50, p99).
//   bench/bench_vispar_transport
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/transport_mgr.h"
#include "vispar_sdk/src/report/utils/visparutils.h"
#include "vispar_sdk/src/report/vispar_client.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kDbDir[] = "C:\\ProgramData\\Zanthem\\Kestrio\\db";

struct Env {
  kestrio::test::TestSysroot root;
  kestrio::test::ReportServer server;
  std::unique_ptr<SQLite::Database> db;
  // Running total that is never reset. WaitDelivered compares it with the server's own running
  // total, so both must count from the same start.
  size_t reported = 0;

  Env() {
    server.Configure(root);
    // The directory has to exist before InitSDK. root.Native turns the Windows path into the host
    // path, while the SDK itself is given the Windows form in db_dir.
    fs::create_directories(root.Native(kDbDir));
    VisparConfig c;
    c.app_key = Vispar::ReportAppKey();
    c.channel = 1;
    c.db_dir = kDbDir;
    c.use_storage = true;
    c.uninit_wait_ms = 1000;
    VisparClient::InitSDK(c);
    // About what the installer sets: its static machine description and per-event getters.
    Vispar::ParamMap statics;
    for (const char* k : {"architecture", "biz_id", "cpu_core_number", "logic_cpu_core_number", "dpi", "guid",
                          "locale", "system_type", "system_version", "physical_memory", "resolution", "session_id",
                          "install_source", "exp_id", "cpu_vendor", "cpu_model", "laptop", "ac_status",
                          "power_strategy"}) {
      statics[k] = std::string("value of ") + k;
    }
    VisparClient::set_common_params(statics);
    Vispar::GetterMap getters;
    for (int i = 0; i < 27; ++i) getters["getter_" + std::to_string(i)] = [] { return std::string("1.2.3.4"); };
    VisparClient::set_common_param_getters(getters);
    // Opened after InitSDK because OPEN_READONLY never creates a file: if the database is not
    // there yet, this constructor throws. The name has to match the one the SDK builds from
    // app_key. 2000 is SQLite's busy timeout in milliseconds.
    db = std::make_unique<SQLite::Database>(
        root.Native(std::string(kDbDir) + "\\vk_" + c.app_key + "_0e.db").string(), SQLite::OPEN_READONLY, 2000);
  }

  // A failed query, for example on a locked database, gives -1 instead of 0, so WaitDelivered
  // keeps polling and does not mistake the error for an empty table.
  int64_t Rows() {
    try {
      return db->execAndGet("SELECT COUNT(*) FROM vispar_events").getInt64();
    } catch (const std::exception&) {
      return -1;
    }
  }
  // Until everything reported so far was accepted and its row deleted.
  bool WaitDelivered(std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    // Both halves are needed: the server can have an event before its row is deleted, and an empty
    // table alone does not show that the server received anything. The table is queried only once
    // the server's count has caught up.
    while (server.Events().size() < reported || Rows() != 0) {
      if (Clock::now() > end) return false;
      // The polling step limits the precision: a measured batch can come out about half a
      // millisecond too long, or more if the sleep overruns.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  }
  void Report(int i) {
    VisparClient::Report("dt_clck", {{"n", std::to_string(i)}, {"page", "main"}, {"button", "install"}},
                         Vispar::kPriorityNormal);
    ++reported;
  }
};

Env& Environment() {
  // Built on first use and never deleted, so InitSDK runs once and all benchmarks share one
  // server, database and count. Each benchmark calls this before its loop, which keeps the setup
  // out of the timings.
  static Env* env = new Env();
  return *env;
}

void BM_DeliveryThroughput(benchmark::State& state) {
  Env& env = Environment();
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Drains what earlier work left behind before the clock starts, so that its delivery is not
    // charged to this batch.
    if (!env.WaitDelivered(std::chrono::seconds(60))) {
      state.SkipWithError("backlog not delivered");
      break;
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) env.Report(i);
    if (!env.WaitDelivered(std::chrono::seconds(60))) {
      state.SkipWithError("batch not delivered");
      break;
    }
    // Wall time from the first Report to the last deleted row. A batch of 500 that takes 0.25 s
    // shows as 2000 items per second.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["workers"] = static_cast<double>(Vispar::WorkerCount());
}
BENCHMARK(BM_DeliveryThroughput)->Arg(500)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReportLatency(benchmark::State& state) {
  Env& env = Environment();
  env.WaitDelivered(std::chrono::seconds(60));
  std::vector<double> us;
  // Reserved up front so that push_back does not reallocate inside the loop.
  us.reserve(static_cast<size_t>(state.max_iterations));
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    env.Report(i++);
    // The elapsed time is computed before push_back stores it, so a sample covers the Report call
    // and the building of its parameters, but not the vector.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With the 3000 samples registered below, p50 is sorted index 1500 and p99 is index 2970. A
    // single sample gives index 0 for both.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ReportLatency)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The parts of a Report call: the "logid" counter step (INI rewrite) and the parameter map.
void BM_NextLogId(benchmark::State& state) {
  // Called for its side effect: when a filter selects only this benchmark, nothing else would have
  // initialised the SDK.
  Environment();
  for (auto _ : state) benchmark::DoNotOptimize(Vispar::utils::NextLogId());
}
BENCHMARK(BM_NextLogId)->Unit(benchmark::kMicrosecond);

// The using-declaration makes PrepareParams callable from outside the class hierarchy. No Client
// object is created, because the call is static.
struct Client : VisparClient {
  using VisparClient::PrepareParams;
};

void BM_PrepareParams(benchmark::State& state) {
  Environment();
  const Vispar::ParamMap params = {{"n", "1"}, {"page", "main"}, {"button", "install"}};
  for (auto _ : state) benchmark::DoNotOptimize(Client::PrepareParams("dt_clck", params, 1700000000000));
}
BENCHMARK(BM_PrepareParams)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
