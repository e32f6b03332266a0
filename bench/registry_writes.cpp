// Registry write and read speed: 1,000 values written through utils::RegWriteString /
// RegWriteQword (open or create the key, one committed write per value), and, as the floor,
// 1,000 single-row autocommit inserts into a plain SQLite table with the same durability (WAL,
// synchronous=NORMAL). Reports the time per 1,000 values and the ratio to the floor.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/utils/registry.h"
#include "support/test_sysroot.h"

namespace {

constexpr int kValues = 1000;
// An entry stays 0 if its benchmark did not run, and main then leaves out the comparison line.
double g_ms[2];  // [registry, sqlite floor] per 1,000 values

// Builds prefix0 to prefix999 ahead of the timed loops. Each char is widened to one UTF-16 unit,
// which is right for ASCII prefixes only.
std::vector<std::u16string> Names(const char* prefix) {
  std::vector<std::u16string> out;
  for (int i = 0; i < kValues; ++i) {
    const std::string s = prefix + std::to_string(i);
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

void BM_RegistryWrite1000(benchmark::State& state) {
  kestrio::test::TestSysroot root;
  const auto names = Names("Value");
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    // Each round gets its own key: rounds 0 to 25 use BenchA to BenchZ, and round 26 would return
    // to BenchA and overwrite its values. The ten iterations set below reach BenchJ, so each write
    // adds a new value.
    const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio\\Bench" + std::u16string(1, static_cast<char16_t>(u'A' + round++ % 26));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kValues; ++i) {
      // Odd indexes write a string and even ones a number, so a round has 500 of each.
      const bool ok = i % 2 ? utils::RegWriteString(HKEY_LOCAL_MACHINE, key, names[i], u"C:\\Program Files\\Zanthem\\Kestrio")
                            : utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, names[i], static_cast<uint64_t>(i));
      if (!ok) state.SkipWithError("write failed");
    }
    // Only the writes are summed here; the library's own time column also covers building the key
    // name.
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  g_ms[0] = total / static_cast<double>(state.iterations());
  state.counters["ms_per_1000"] = g_ms[0];
}

void BM_SqliteFloorInsert1000(benchmark::State& state) {
  // Declared before the database handle is opened and destroyed after it is closed, so the folder
  // outlives the connection.
  kestrio::test::TestSysroot root;
  sqlite3* db = nullptr;
  sqlite3_open((root.path() / "floor.db").c_str(), &db);
  // The UNIQUE pair makes SQLite maintain an index on key and name with each insert, besides the
  // table itself.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE v(id INTEGER PRIMARY KEY, key INTEGER, name TEXT, type INTEGER, data BLOB, UNIQUE(key, name))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO v(key, name, type, data) VALUES(?1, ?2, 11, ?3)", -1, &ins, nullptr);
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    // The round number serves as the key column, so the same 1000 names do not collide with
    // earlier rounds and REPLACE has no row to replace.
    ++round;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kValues; ++i) {
      const std::string name = "Value" + std::to_string(i);
      const uint64_t data = static_cast<uint64_t>(i);
      sqlite3_bind_int(ins, 1, round);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since name and data go out of scope while
      // the statement still holds its bindings.
      sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 3, &data, sizeof data, SQLITE_TRANSIENT);
      // No transaction is open, so each step commits its own row; that is the cost being compared.
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before it can be bound again.
      sqlite3_reset(ins);
    }
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  g_ms[1] = total / static_cast<double>(state.iterations());
  state.counters["ms_per_1000"] = g_ms[1];
}

void BM_RegistryRead1000(benchmark::State& state) {
  kestrio::test::TestSysroot root;
  const auto names = Names("Value");
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  // The values are written before the loop, so only reads are timed.
  for (int i = 0; i < kValues; ++i) utils::RegWriteString(HKEY_LOCAL_MACHINE, key, names[i], u"C:\\x");
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i)
      benchmark::DoNotOptimize(utils::RegReadString(HKEY_LOCAL_MACHINE, key, names[i], u""));
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

// The write benchmarks have a fixed count of ten rounds. The read benchmark leaves the count to
// the library, which may call the function several times, each with a fresh root.
BENCHMARK(BM_RegistryWrite1000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SqliteFloorInsert1000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RegistryRead1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ms[0] > 0 && g_ms[1] > 0)
    std::printf("registry writes: %.2f ms per 1000 values; plain SQLite inserts: %.2f ms; ratio %.2f\n", g_ms[0],
                g_ms[1], g_ms[0] / g_ms[1]);
  return 0;
}
