#pragma once
// Test helpers for the reporting SDK's delivery tests: a read-only look at the event store's
// table and a bounded wait.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vispar_test {

struct EventRow {
  int64_t id = 0;
  std::string event_code;
  int64_t priority = 0;
  int64_t report_count = 0;
  int64_t event_time = 0;
  nlohmann::json content;
  int64_t last_upload_failed_time = 0;
  int64_t running = 0;
};

// Every row of vispar_events in id order; empty when the file or the table is missing.
inline std::vector<EventRow> ReadRows(const std::filesystem::path& db) {
  std::vector<EventRow> rows;
  if (!std::filesystem::exists(db)) return rows;
  try {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY, 2000);
    SQLite::Statement q(d, "SELECT id, event_code, priority, report_count, event_time, event_content, "
                           "last_upload_failed_time, running FROM vispar_events ORDER BY id");
    while (q.executeStep()) {
      EventRow r;
      r.id = q.getColumn(0).getInt64();
      r.event_code = q.getColumn(1).getString();
      r.priority = q.getColumn(2).getInt64();
      r.report_count = q.getColumn(3).getInt64();
      r.event_time = q.getColumn(4).getInt64();
      r.content = nlohmann::json::parse(q.getColumn(5).getString(), nullptr, false);
      r.last_upload_failed_time = q.getColumn(6).getInt64();
      r.running = q.getColumn(7).getInt64();
      rows.push_back(std::move(r));
    }
  } catch (const std::exception&) {
  }
  return rows;
}

// How many rows the table has ever been given (AUTOINCREMENT's counter).
inline int64_t RowsEverInserted(const std::filesystem::path& db) {
  try {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY, 2000);
    SQLite::Statement q(d, "SELECT seq FROM sqlite_sequence WHERE name = 'vispar_events'");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const std::exception&) {
    return -1;
  }
}

// Commits recorded in the database's write-ahead log since the log last started over: frames
// of the log's current salt whose commit field (the database size after the commit) is set.
// Read from the file itself, so that no connection of ours checkpoints the log.
inline int WalCommits(const std::filesystem::path& db) {
  std::ifstream in(db.string() + "-wal", std::ios::binary);
  const std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(wal[at])} << 24) | (uint32_t{static_cast<uint8_t>(wal[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(wal[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(wal[at + 3])};
  };
  if (wal.size() < 32) return 0;
  const size_t page = be32(8);
  const uint32_t salt1 = be32(16), salt2 = be32(20);
  int commits = 0;
  for (size_t at = 32; page > 0 && at + 24 + page <= wal.size(); at += 24 + page) {
    if (be32(at + 8) != salt1 || be32(at + 12) != salt2) break;
    if (be32(at + 4) != 0) ++commits;
  }
  return commits;
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vispar_test
