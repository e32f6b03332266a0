/*
 * Keeps report requests as rows of one SQLite table, their parameters as JSON, and turns due rows
 * back into requests. Init must come first: it opens the connection, registers the SQL function
 * the due rule needs and may reset old marks; until it has opened a database, operations on rows
 * report failure or return nothing. A row's running column says whether some process holds the
 * request: recording sets it as asked, loading sets it, and a final failed attempt or the first
 * process's reset clears it. Connection and lock are shared by these operations, and the lock is
 * not recursive, so none may call another while holding it.
 */
#include "vispar_sdk/src/report/storage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/utils/log/log.h"
#include "vispar_sdk/src/report/utils/process_presence.h"
#include "vispar_sdk/src/report/vispar_request.h"

// Failures of the store go to the SDK log at level 3, named after the operation.
#define STORE_LOG(function)                                                   \
  !::Vispar::Logger::Enabled() ? (void)0                                      \
                               : ::Vispar::LogVoidify() &                     \
                                     ::Vispar::LogLine(3, __FILE__, function, __LINE__)

namespace {

// Joined into the SQL text, because a placeholder can stand for a value but not for a table name.
constexpr char kTable[] = "vispar_events";
// A row's content is one event's parameters; anything this large is not one.
constexpr size_t kMaxContentBytes = 16u << 20;

// Backs the SQL function POWER(x, y) used by RetryBackoffCondition. A wrong argument count yields
// NULL, which makes a comparison in a WHERE clause not true.
void PowerFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_double(ctx, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// Starting from an object matters for empty parameters: they become "{}", while a default json
// value would be written as "null" and ParseParams would reject it.
std::string ParamsJson(const Vispar::ParamMap& params) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : params) j[k] = v;
  // Values reach the store already made valid UTF-8; replacing keeps a stray byte from losing
  // the whole event.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The inverse of ParamsJson. Nothing is returned unless the content is an object whose values are
// all strings, so {"a":"1"} is accepted and {"a":1} is not; LoadPendingRequests deletes a row that
// fails here.
std::optional<Vispar::ParamMap> ParseParams(const std::string& content) {
  if (content.size() > kMaxContentBytes) return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value, so one bad row does not
  // abort the whole load.
  nlohmann::json j = nlohmann::json::parse(content, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Vispar::ParamMap params;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    params.emplace(it.key(), it.value().get<std::string>());
  }
  return params;
}

// Makes a single folder level, open to the owner only. An existing entry counts as success; a
// missing parent does not, so GetDbDir works from the top down.
bool MakeLevel(const std::string& win) {
  return ::mkdir(sysroot::ToNative(win).c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

RequestStorage::RequestStorage(std::function<int64_t()> now_seconds)
    : now_seconds_(std::move(now_seconds)) {}

RequestStorage::~RequestStorage() = default;

// Takes no lock, so it can be called by methods that already hold mu_.
int64_t RequestStorage::Now() const {
  if (now_seconds_) return now_seconds_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A given folder is returned as it is and not created here. Each failure below returns db_dir,
// which is empty by then, and GetDbFilePath then falls back to the bare file name.
std::string RequestStorage::GetDbDir(const std::string& db_dir) {
  if (!db_dir.empty()) return db_dir;
  std::optional<std::string> appdata = sysroot::SpecialFolder(sysroot::Folder::AppData);
  if (!appdata) return db_dir;
  std::error_code ec;
  // The error code is not looked at: if the folder is still missing, the MakeLevel call that
  // follows fails and ends the attempt.
  std::filesystem::create_directories(sysroot::ToNative(*appdata), ec);
  std::string dir = sysroot::Join(*appdata, "Zanthem");
  if (!MakeLevel(dir)) return db_dir;
  dir = sysroot::Join(dir, "vispar");
  if (!MakeLevel(dir)) return db_dir;
  return dir;
}

// Each app key gets its own file: key "k1" gives "vk_k1_0e.db".
std::string RequestStorage::GetDbFilePath(const std::string& db_dir, const std::string& app_key) {
  const std::string name = "vk_" + app_key + "_" + "0e" + ".db";
  const std::string dir = GetDbDir(db_dir);
  return dir.empty() ? name : sysroot::Join(dir, name);
}

// The lock covers only the opening and ends with the inner block, because the two calls at the end
// take mu_ themselves and would deadlock otherwise.
bool RequestStorage::Init(const std::string& db_dir, const std::string& app_key) {
  std::string path = GetDbFilePath(db_dir, app_key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    app_key_ = app_key;
    // Drops an earlier connection before opening the new one. If opening throws, db_ stays null
    // and later operations see that there is no store.
    db_.reset();
    try {
      db_ = std::make_shared<SQLite::Database>(sysroot::ToNative(path),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               kBusyTimeoutMs);
    } catch (const std::exception& e) {
      STORE_LOG("RequestStorage::Init") << "db init error:" << e.what() << ", path: " << path;
      return false;
    }
  }
  // The order counts: the reset updates a table that has to exist, and it is skipped when creating
  // the table fails.
  return CreateTableIfNotExist() && UpdateRequestState();
}

bool RequestStorage::CreateTableIfNotExist() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return false;
  try {
    // SQLite keeps such functions per connection, not in the file, so this is needed after every
    // open, even when the table already exists.
    db_->createFunction("POWER", 2, true, nullptr, &PowerFunction);
    const std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + kTable + "(" +
                               "id" + " INTEGER PRIMARY KEY AUTOINCREMENT," +
                               "event_code" + " TEXT," +
                               "priority" + " INTEGER," +
                               "report_count" + " INTEGER," +
                               "event_time" + " BIGINT," +
                               "event_content" + " BLOB," +
                               "last_upload_failed_time" + " INTEGER," +
                               "running" + " INTEGER" + ")";
    db_->exec(create);
    // Runs the function once, so a failed registration shows up here and not in the first load.
    db_->execAndGet("SELECT POWER(2, 2)");
    // In WAL mode, FULL syncs the log at each commit, so a committed event also survives a power
    // loss.
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    return true;
  } catch (const std::exception& e) {
    STORE_LOG("RequestStorage::CreateTableIfNotExist") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return false;
  bool reset_ran = false;
  std::string error;
  // Catches its own exceptions so that none passes through JoinPresence, which may call it; the
  // outcome is carried out in reset_ran and error.
  auto reset = [&] {
    reset_ran = true;
    try {
      db_->exec(std::string("UPDATE ") + kTable + " SET " + "running" + " = 0");
    } catch (const std::exception& e) {
      error = e.what();
      // An empty text would read as success below, so it is replaced.
      if (error.empty()) error = "unknown error";
    }
  };
  // The presence stands for the named mutex "TVisparClient_" + app key: the process that finds
  // nobody else present is the first of that app key and makes the rows of dead processes due.
  // Others joining meanwhile wait until the reset is done.
  utils::Presence p = utils::JoinPresence("Global", "TVisparClient_" + app_key_, reset);
  // Another process of this app key is present, and rows marked running may be in flight there, so
  // the marks stay.
  if (p == utils::Presence::kJoined) return true;
  // With no presence to rely on, the reset is run directly; otherwise rows left marked by an ended
  // process would never be loaded.
  if (p == utils::Presence::kFailed) reset();
  if (!error.empty()) {
    STORE_LOG("RequestStorage::UpdateRequestState") << "db query error:" << error;
    return false;
  }
  if (reset_ran) STORE_LOG("RequestStorage::UpdateRequestState") << "update db state........";
  return true;
}

namespace {

// Inserts one request on the open connection; the new row id, 0 when none was read back.
int64_t InsertRequest(SQLite::Database& db, SQLite::Statement& insert, const VisparRequest& request, bool running) {
  const std::string content = ParamsJson(request.params);
  // The statement is reused for a whole batch, and SQLite refuses new bindings on a statement that
  // has been stepped and not reset.
  insert.reset();
  insert.clearBindings();
  insert.bind(1, request.event_code);
  insert.bind(2, static_cast<int32_t>(request.priority));
  insert.bind(3, static_cast<int64_t>(request.report_count));
  insert.bind(4, static_cast<int64_t>(request.event_time));
  insert.bind(5, content.data(), static_cast<int>(content.size()));
  // No attempt has failed yet. The zero does no harm to the due rule, which looks at this column
  // only from 10 attempts on.
  insert.bind(6, 0);
  // A mark of 1 keeps LoadPendingRequests from handing out a row whose request the caller is
  // already sending.
  insert.bind(7, running ? 1 : 0);
  insert.exec();
  // SQLite tracks this id per connection; the callers hold mu_, so no other insert can come
  // between.
  SQLite::Statement last(db, "SELECT last_insert_rowid()");
  return last.executeStep() ? last.getColumn(0).getInt64() : 0;
}

std::string InsertSql() {
  return std::string("INSERT INTO ") + kTable +
         "(event_code, priority, report_count, event_time, event_content, "
         "last_upload_failed_time, running)" +
         " VALUES " + "(?, ?, ?, ?, ?, ?, ?)";
}

}  // namespace

// The id goes only to the out parameter; unlike RecordRequests, this leaves request->row_id as it
// was.
bool RequestStorage::RecordRequest(const std::shared_ptr<VisparRequest>& request, bool running,
                                   int64_t& row_id) {
  row_id = 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_ || !request) return false;
  try {
    SQLite::Statement insert(*db_, InsertSql());
    row_id = InsertRequest(*db_, insert, *request, running);
    return row_id != 0;
  } catch (const std::exception& e) {
    STORE_LOG("RequestStorage::RecordRequest") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::RecordRequests(const std::vector<std::shared_ptr<VisparRequest>>& requests, bool running) {
  // Cleared before anything can fail, so no early return or exception leaves an id from an earlier
  // recording.
  for (const auto& request : requests) {
    if (request) request->row_id = 0;
  }
  if (requests.empty()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return false;
  std::vector<int64_t> ids;
  try {
    // One durable commit for the whole batch: the time in which a killed process loses events
    // that were reported is the worker's sleep, not one commit per event.
    SQLite::Transaction tx(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(*db_, InsertSql());
    // Null entries add a 0 so that ids and requests keep the same indexes: a batch of A, null, B
    // may give 7, 0, 8.
    for (const auto& request : requests) ids.push_back(request ? InsertRequest(*db_, insert, *request, running) : 0);
    tx.commit();
  } catch (const std::exception& e) {
    // Rolled back: no row of the batch exists, so none keeps a row id.
    STORE_LOG("RequestStorage::RecordRequests") << "db query error:" << e.what() << ", requests: " << requests.size();
    return false;
  }
  // Ids are handed out only after the commit, since until then a rollback could still remove the
  // rows.
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i]) requests[i]->row_id = ids[i];
  }
  return true;
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return false;
  try {
    // exec returns the number of rows changed, so an id that matches no row gives false.
    return db_->exec(std::string("DELETE FROM ") + kTable + " WHERE " + "id" + " = " +
                     std::to_string(row_id)) == 1;
  } catch (const std::exception& e) {
    STORE_LOG("RequestStorage::DeleteRequest") << "db query error:" << e.what();
    return false;
  }
}

// Stores report_count as the request carries it and does not count up itself. The time stamp
// written here is where the back-off starts.
bool RequestStorage::WriteAttempt(const std::shared_ptr<VisparRequest>& request, bool stop_running,
                                  const char* who) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_ || !request) return false;
  try {
    const std::string content = ParamsJson(request->params);
    SQLite::Statement update(*db_, std::string("UPDATE ") + kTable + " SET " + "event_content" +
                                       " = ?, " + "report_count" + " = ?, " +
                                       "last_upload_failed_time" + " = ?" +
                                       (stop_running ? std::string(", ") + "running" + " = ?" : "") +
                                       " WHERE " + "id" + " = " + std::to_string(request->row_id));
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<int64_t>(request->report_count));
    update.bind(3, Now());
    // The fourth placeholder exists only when stop_running added it to the text; binding it
    // otherwise would throw.
    if (stop_running) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    STORE_LOG(who) << "db query error:" << e.what();
    return false;
  }
}

// The running mark is left alone, so the row is not loaded a second time while its request is
// still being retried.
bool RequestStorage::UpdateRequest(const std::shared_ptr<VisparRequest>& request) {
  return WriteAttempt(request, false, "RequestStorage::UpdateRequest");
}

// With the mark cleared, LoadPendingRequests can pick the row up again: at once below 10 attempts,
// after the back-off from then on.
bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<VisparRequest>& request) {
  return WriteAttempt(request, true, "RequestStorage::UpdateFailedRequest");
}

// Due when more than (report_count - 2) squared seconds have passed since the last failure: a row
// tried 10 times waits over 64 seconds, one tried 12 times over 100.
std::string RequestStorage::RetryBackoffCondition() const {
  return std::to_string(Now()) + " - " + "last_upload_failed_time" + " > " + " POWER( " + "(" +
         "report_count" + " - 3" + " + 1 )" + ", 2)";
}

// Selecting and marking happen in one transaction, so two processes sharing the file cannot both
// take the same row. Unusable rows count towards the limit, so fewer requests than that may come
// back even when more rows are due.
std::vector<std::shared_ptr<VisparRequest>> RequestStorage::LoadPendingRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {};
  const std::string query = std::string("SELECT * FROM ") + kTable + " WHERE " + "running" +
                            " = 0" + " AND " + "( " + "report_count" + " < 10" + " OR " +
                            RetryBackoffCondition() + " )" + " ORDER BY " + "priority" + " DESC " +
                            ", " + "id" + " ASC " + ", " + "report_count" + " DESC " + " LIMIT " +
                            std::to_string(kLoadLimit);
  struct Row {
    int64_t id = 0;
    bool code_null = false;
    std::string code;
    std::string content;
    int64_t priority = 0;
    int64_t count = 0;
    int64_t time = 0;
  };
  try {
    // Immediate: the marks below need the write lock, and asking for it up front lets the busy
    // time-out work instead of failing the upgrade of a read snapshot.
    SQLite::Transaction tx(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<Row> rows;
    {
      // The rows are copied out and the statement is closed before the loop below updates and
      // deletes in the same table. The column numbers follow the order in CREATE TABLE, so a
      // changed column order must be matched here.
      SQLite::Statement select(*db_, query);
      while (select.executeStep()) {
        Row r;
        r.id = select.getColumn(0).getInt64();
        // Noted separately because a NULL code reads as an empty string and could not be told
        // apart later.
        r.code_null = select.getColumn(1).isNull();
        r.code = select.getColumn(1).getString();
        r.priority = select.getColumn(2).getInt64();
        r.count = select.getColumn(3).getInt64();
        r.time = select.getColumn(4).getInt64();
        r.content = select.getColumn(5).getString();
        rows.push_back(std::move(r));
      }
    }
    std::vector<std::shared_ptr<VisparRequest>> loaded;
    SQLite::Statement mark(*db_, std::string("UPDATE ") + kTable + " SET " + "running" + " = 1" +
                                     " WHERE " + "id" + " = ?");
    for (const Row& r : rows) {
      std::optional<Vispar::ParamMap> params = ParseParams(r.content);
      // SQLite integers have 64 bits, so the range is checked before the narrowing casts below; a
      // count of -1 would otherwise become 4294967295.
      const bool fits = r.priority >= std::numeric_limits<int32_t>::min() &&
                        r.priority <= std::numeric_limits<int32_t>::max() && r.count >= 0 &&
                        r.count <= std::numeric_limits<uint32_t>::max();
      if (!params || r.code_null || !fits) {
        // It can never become a request again; left in place it would head every later load.
        STORE_LOG("RequestStorage::LoadPendingRequests") << "LoadPendingRequests json parse error";
        // Part of the same transaction: if a later step throws, this row comes back as well.
        db_->exec(std::string("DELETE FROM ") + kTable + " WHERE " + "id" + " = " +
                  std::to_string(r.id));
        continue;
      }
      auto request = MakeVisparRequest(r.code, *params);
      request->row_id = r.id;
      request->priority = static_cast<Vispar::RequestPriority>(r.priority);
      request->report_count = static_cast<uint32_t>(r.count);
      // Puts back the stored time, so a late upload still carries the time recorded with the
      // event.
      request->event_time = r.time;
      mark.bind(1, r.id);
      mark.exec();
      mark.reset();
      loaded.push_back(std::move(request));
    }
    // The marks must be committed before the requests leave this method; only then do other
    // processes see the rows as taken.
    tx.commit();
    return loaded;
  } catch (const std::exception& e) {
    // The transaction rolls back: no row of this load is marked, so none may be handed out (it
    // would be loaded again while in flight).
    STORE_LOG("RequestStorage::LoadPendingRequests") << "LoadPendingRequests db error:" << e.what();
    return {};
  }
}
