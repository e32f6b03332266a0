#pragma once
// The event store: every report request stays in a local SQLite database ("vk_<app key>_0e.db",
// table vispar_events) until the server has accepted it, so that events survive a failed upload,
// a crash or the end of the process and are sent by a later run.
//
// Driven by the transport's worker thread. No operation lets an SQLite error out: each one
// returns a plain result and logs the error in the SDK log.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class VisparRequest;

namespace SQLite {
class Database;
}

class RequestStorage {
 public:
  // now_seconds gives the current time in seconds since 1970 (the system clock when empty); the
  // retry back-off and the failure stamps use it.
  explicit RequestStorage(std::function<int64_t()> now_seconds = {});
  ~RequestStorage();
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // Opens (creating) the database for db_dir and app_key, creates the table and, in the first
  // live process of that app key, clears every row's running flag.
  bool Init(const std::string& db_dir, const std::string& app_key);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  // Inserts the request; row_id receives the new row id (0 when none was read).
  bool RecordRequest(const std::shared_ptr<VisparRequest>& request, bool running, int64_t& row_id);
  // Inserts every request of the batch in one transaction (one commit) and gives each its new
  // row id. On failure nothing is inserted and every row id is 0.
  bool RecordRequests(const std::vector<std::shared_ptr<VisparRequest>>& requests, bool running);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t row_id);
  // After a failed attempt that will be retried: content, count and failure time.
  bool UpdateRequest(const std::shared_ptr<VisparRequest>& request);
  // After the last failed attempt of a run: the same, and the row is no longer running.
  bool UpdateFailedRequest(const std::shared_ptr<VisparRequest>& request);
  // At most 10 due rows, highest priority first, each marked running.
  std::vector<std::shared_ptr<VisparRequest>> LoadPendingRequests();

  // The due rule for rows tried 10 times or more, for the current time.
  std::string RetryBackoffCondition() const;

  // The database folder (Windows-form text): db_dir, or the per-user default folder
  // "<AppData>\Zanthem\vispar" (created), or "" when that cannot be had.
  static std::string GetDbDir(const std::string& db_dir);
  // The folder joined with "vk_" + app_key + "_0e.db"; the bare file name for an empty folder.
  static std::string GetDbFilePath(const std::string& db_dir, const std::string& app_key);

  static constexpr int kBusyTimeoutMs = 2000;
  static constexpr int kLoadLimit = 10;

 private:
  int64_t Now() const;
  // Content, count and failure time of the request's row; `stop_running` also clears its mark.
  bool WriteAttempt(const std::shared_ptr<VisparRequest>& request, bool stop_running, const char* who);

  std::shared_ptr<SQLite::Database> db_;
  std::string app_key_;
  std::function<int64_t()> now_seconds_;
  // One connection per store; its writers take turns (the worker is the only caller today, but a
  // second caller must not interleave a load's transaction).
  std::mutex mu_;
};
