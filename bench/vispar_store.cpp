// The event store against its raw floor, on the same file system and with the same pragmas
// (WAL, synchronous FULL):
//   - one event's life in the store (record as running, then delete after acceptance), with a
//     parameter map of 40 keys, against the same two statements on a bare SQLite connection with
//     the content already serialised and the statements prepared once;
//   - a load of 10 due rows (select, mark, commit) against the bare select and mark.
//   bench/bench_vispar_store
// Compare each store benchmark with the floor listed before it. Goal: an event's life in the store
// within 1.2 times its floor (both are bound by the synchronous commits); the load's extra time
// over its floor is the decoding of the rows' parameter JSON into requests.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/storage.h"
#include "vispar_sdk/src/report/vispar_config.h"
#include "vispar_sdk/src/report/vispar_request.h"

namespace fs = std::filesystem;

namespace {

struct Bench {
  fs::path dir;
  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "kestrio-store-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("KESTRIO_SYSROOT", (dir / "root").c_str(), 1);
    sysroot::Reload();
    Vispar::State().log_disabled = true;
    fs::create_directories(sysroot::ToNative(std::string_view("C:\\db")));
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Bench& Env() {
  static Bench b;
  return b;
}

Vispar::ParamMap Params() {
  Vispar::ParamMap p;
  for (int i = 0; i < 40; ++i) p["key_" + std::to_string(i)] = "value of parameter " + std::to_string(i);
  return p;
}

void BM_RawLifecycleFloor(benchmark::State& state) {
  Env();
  SQLite::Database db(sysroot::ToNative(std::string_view("C:\\db\\raw.db")),
                      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
  db.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
          "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
          "last_upload_failed_time INTEGER,running INTEGER)");
  db.exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  nlohmann::json j(Params());
  const std::string content = j.dump();
  SQLite::Statement ins(db, "INSERT INTO t(event_code, priority, report_count, event_time, "
                            "event_content, last_upload_failed_time, running) VALUES (?,?,?,?,?,?,?)");
  SQLite::Statement del(db, "DELETE FROM t WHERE id = ?");
  for (auto _ : state) {
    ins.bind(1, "dt_clck");
    ins.bind(2, 0);
    ins.bind(3, 0);
    ins.bind(4, int64_t{1700000000000});
    ins.bind(5, content.data(), static_cast<int>(content.size()));
    ins.bind(6, 0);
    ins.bind(7, 1);
    ins.exec();
    ins.reset();
    del.bind(1, db.getLastInsertRowid());
    del.exec();
    del.reset();
  }
}

void BM_StoreLifecycle(benchmark::State& state) {
  Env();
  RequestStorage store;
  if (!store.Init("C:\\db", "BENCHKEY00000001")) {
    state.SkipWithError("store did not open");
    return;
  }
  auto request = MakeVisparRequest("dt_clck", Params());
  request->event_time = 1700000000000;
  for (auto _ : state) {
    int64_t id = 0;
    store.RecordRequest(request, true, id);
    store.DeleteRequest(id);
  }
}

void BM_RawLoadFloor(benchmark::State& state) {
  Env();
  SQLite::Database db(sysroot::ToNative(std::string_view("C:\\db\\raw.db")),
                      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
  db.exec("DELETE FROM t");
  nlohmann::json j(Params());
  const std::string content = j.dump();
  for (int i = 0; i < 10; ++i) {
    SQLite::Statement ins(db, "INSERT INTO t(event_code, priority, report_count, event_time, "
                              "event_content, last_upload_failed_time, running) VALUES ('e',0,0,0,?,0,0)");
    ins.bind(1, content.data(), static_cast<int>(content.size()));
    ins.exec();
  }
  for (auto _ : state) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<std::pair<int64_t, std::string>> rows;
    {
      SQLite::Statement q(db, "SELECT * FROM t WHERE running = 0 ORDER BY priority DESC, id ASC LIMIT 10");
      while (q.executeStep()) rows.emplace_back(q.getColumn(0).getInt64(), q.getColumn(5).getString());
    }
    SQLite::Statement mark(db, "UPDATE t SET running = 1 WHERE id = ?");
    for (auto& r : rows) {
      benchmark::DoNotOptimize(r.second.data());
      mark.bind(1, r.first);
      mark.exec();
      mark.reset();
    }
    tx.commit();
    state.PauseTiming();
    db.exec("UPDATE t SET running = 0");
    state.ResumeTiming();
  }
}

void BM_StoreLoad(benchmark::State& state) {
  Env();
  RequestStorage store;
  if (!store.Init("C:\\db", "BENCHKEY00000002")) {
    state.SkipWithError("store did not open");
    return;
  }
  auto request = MakeVisparRequest("dt_clck", Params());
  for (int i = 0; i < 10; ++i) {
    int64_t id = 0;
    store.RecordRequest(request, false, id);
  }
  SQLite::Database db(sysroot::ToNative(RequestStorage::GetDbFilePath("C:\\db", "BENCHKEY00000002")),
                      SQLite::OPEN_READWRITE, 2000);
  for (auto _ : state) {
    auto loaded = store.LoadPendingRequests();
    benchmark::DoNotOptimize(loaded.data());
    state.PauseTiming();
    db.exec("UPDATE vispar_events SET running = 0");
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_RawLifecycleFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreLifecycle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoadFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
