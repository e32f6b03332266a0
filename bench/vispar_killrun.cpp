// The kill run: how many reported events a process loses when it is killed (SIGKILL) at a random
// moment. Each run starts a child (build/fixtures/vispar_kill_peer) that reports 200 events
// through the SDK to the loopback report server (which takes 100 ms per answer, so the queue
// is busy and shutdown uses its budget), then stops the SDK. The child is killed at a random
// moment of its life; then its event store is read. An event is
//   accepted    when the server decoded it (at least once),
//   kept        when its row is still in the store (a later run sends it),
//   lost        when its Report had returned but it is neither accepted nor kept,
//   duplicated  when the server got it more than once, or got it and its row is still kept.
// Goals: no event lost whose Report returned more than 350 ms before the kill; none lost at
// all when the kill comes during shutdown after its store step ("stored" printed by the child).
//   bench/bench_vispar_killrun [runs (default 100)] [events (default 200)]
#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "support/report_server.h"
#include "support/test_sysroot.h"
#include "vispar_sdk/src/report/storage.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrio::test::PeerProcess;

enum Phase { kBeforeReady, kReporting, kUninitBeforeStore, kUninitAfterStore, kEnded, kPhases };
const char* kPhaseNames[] = {"killed during start-up", "killed while reporting", "killed in shutdown before its store step",
                             "killed in shutdown after its store step", "ended before the kill"};

struct Run {
  Phase phase = kBeforeReady;
  std::map<int, Clock::time_point> returned;  // index -> when its "r" line arrived
  Clock::time_point kill_at;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The "n" values of the rows left in a run's store.
std::vector<std::string> KeptRows(const fs::path& db) {
  std::vector<std::string> out;
  if (!fs::exists(db)) return out;
  try {
    SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);  // read-write: it recovers the log
    SQLite::Statement q(d, "SELECT event_content FROM vispar_events");
    while (q.executeStep()) {
      const std::string content = q.getColumn(0).getString();
      const size_t at = content.find("\"n\":\"");
      if (at == std::string::npos) continue;
      const size_t end = content.find('"', at + 5);
      out.push_back(content.substr(at + 5, end - at - 5));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reading %s: %s\n", db.c_str(), e.what());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  const int events = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path peer = kestrio::test::FixturePath("vispar_kill_peer");

  kestrio::test::TestSysroot root;
  kestrio::test::ReportServer server;
  server.Configure(root);
  server.SetResponder([](const kestrio::test::ReportEvent&) {
    std::this_thread::sleep_for(100ms);
    return kestrio::test::ReportAnswer::Result(0);
  });

  auto db_dir = [](int run) { return "C:\\ProgramData\\Zanthem\\Kestrio\\killrun" + std::to_string(run); };
  auto db_file = [&](int run) {
    return root.Native(db_dir(run) + "\\vk_" + Vispar::ReportAppKey() + "_0e.db");
  };
  auto start = [&](int run) {
    fs::create_directories(root.Native(db_dir(run)));
    return std::make_unique<PeerProcess>(
        peer, std::vector<std::string>{"--db-dir", db_dir(run), "--events", std::to_string(events), "--prefix",
                                       std::to_string(run) + "-", "--max-gap-us", "4000", "--seed",
                                       std::to_string(run + 1)});
  };

  // One run to the end tells how long a child lives.
  Clock::duration life{};
  {
    const auto t0 = Clock::now();
    auto p = start(0);
    if (!p->WaitForLine("stopped", 60000)) {
      std::fprintf(stderr, "calibration run did not end\n");
      return 1;
    }
    life = Clock::now() - t0;
    p->Wait(10000);
  }
  std::printf("child life without a kill: %.0f ms\n", Ms(life));

  std::mt19937_64 rng(20261226);
  std::uniform_real_distribution<double> when(0.0, 1.0);
  long reported = 0, accepted = 0, kept = 0, lost = 0, lost_old = 0, duplicated = 0, lost_after_store = 0;
  int by_phase[kPhases] = {};
  long lost_by_phase[kPhases] = {};
  double worst_lost_age_ms = -1;
  for (int run = 1; run <= runs; ++run) {
    Run r;
    const auto t0 = Clock::now();
    r.kill_at = t0 + std::chrono::duration_cast<Clock::duration>(life * when(rng));
    auto p = start(run);
    for (;;) {
      const auto now = Clock::now();
      if (now >= r.kill_at) break;
      auto line = p->ReadLine(static_cast<int>(std::max<double>(1, Ms(r.kill_at - now) + 1)));
      if (!line) {
        if (Clock::now() < r.kill_at && p->Wait(0)) r.phase = kEnded;  // it ended before the kill
        if (Clock::now() >= r.kill_at || r.phase == kEnded) break;
        continue;
      }
      const auto at = Clock::now();
      if (*line == "ready") r.phase = kReporting;
      else if (line->rfind("r ", 0) == 0) r.returned[std::atoi(line->c_str() + 2)] = at;
      else if (*line == "uninit") r.phase = kUninitBeforeStore;
      else if (*line == "stored") r.phase = kUninitAfterStore;
      else if (*line == "stopped") r.phase = kEnded;
    }
    const auto killed = Clock::now();
    p->Kill(SIGKILL);
    p->Wait(10000);
    p.reset();
    ++by_phase[r.phase];

    std::map<std::string, int> got;
    for (const auto& e : server.Events()) {
      const std::string n = e.Param("n");
      if (n.rfind(std::to_string(run) + "-", 0) == 0) ++got[n];
    }
    std::map<std::string, int> rows;
    for (const auto& n : KeptRows(db_file(run))) ++rows[n];
    for (const auto& [index, at] : r.returned) {
      const std::string n = std::to_string(run) + "-" + std::to_string(index);
      ++reported;
      const int g = got.count(n) ? got[n] : 0;
      const int k = rows.count(n) ? rows[n] : 0;
      if (g > 0) ++accepted;
      if (k > 0) ++kept;
      if (g + k > 1) ++duplicated;
      if (g == 0 && k == 0) {
        ++lost;
        ++lost_by_phase[r.phase];
        const double age = Ms(killed - at);
        worst_lost_age_ms = std::max(worst_lost_age_ms, age);
        if (age > 350) ++lost_old;
        if (r.phase == kUninitAfterStore || r.phase == kEnded) ++lost_after_store;
      }
    }
  }

  std::printf("runs %d, events per run %d\n", runs, events);
  for (int ph = 0; ph < kPhases; ++ph)
    std::printf("  %-42s %4d runs, lost %ld\n", kPhaseNames[ph], by_phase[ph], lost_by_phase[ph]);
  std::printf("reported %ld  accepted %ld  kept %ld  lost %ld  duplicated %ld\n", reported, accepted, kept, lost,
              duplicated);
  std::printf("lost whose Report returned > 350 ms before the kill: %ld (goal 0)\n", lost_old);
  std::printf("lost in runs killed after the shutdown's store step: %ld (goal 0)\n", lost_after_store);
  if (worst_lost_age_ms >= 0) std::printf("oldest lost event returned %.0f ms before the kill\n", worst_lost_age_ms);
  return lost_old == 0 && lost_after_store == 0 ? 0 : 3;
}
