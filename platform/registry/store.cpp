// The database behind the registry: opening registry.db, its schema, prepared statements, and a
// pool of connections shared by the threads of the process.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/registry/detail.h"
#include "platform/sysroot/sysroot.h"

namespace registry::detail {

namespace {

// "KREG": marks registry.db as ours, so another program's database is never written into.
constexpr int64_t kApplicationId = 0x4B524547;
constexpr int64_t kSchemaVersion = 1;
// Idle connections kept per process; more threads than this open and close their own.
constexpr size_t kMaxIdle = 8;

constexpr const char* kSql[kStmtCount] = {
    /* kFindKey */ "SELECT id, path FROM keys WHERE hive = ?1 AND fold = ?2",
    /* kKeyExists */ "SELECT 1 FROM keys WHERE id = ?1",
    /* kInsertKey */ "INSERT INTO keys(hive, parent, fold, path, name) VALUES(?1, ?2, ?3, ?4, ?5)",
    /* kHasChild */ "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    /* kDeleteKeyById */ "DELETE FROM keys WHERE id = ?1",
    /* kDeleteKeyAndBelow */
    "DELETE FROM keys WHERE hive = ?1 AND (fold = ?2 OR (fold >= ?3 AND fold < ?4))",
    /* kDeleteBelow */ "DELETE FROM keys WHERE hive = ?1 AND fold >= ?2 AND fold < ?3",
    /* kDeleteValuesOfKey */ "DELETE FROM vals WHERE key = ?1",
    /* kQueryValue */ "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    /* kQueryValueSize */ "SELECT type, length(data) FROM vals WHERE key = ?1 AND fold = ?2",
    /* kUpsertValue */
    "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    /* kDeleteValue */ "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    /* kEnumKey */ "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    /* kEnumValue */ "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    /* kListKeys */ "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold",
    /* kListValues */ "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id",
    /* kBegin */ "BEGIN IMMEDIATE",
    /* kCommit */ "COMMIT",
    /* kRollback */ "ROLLBACK",
};

constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hive INTEGER NOT NULL,
  parent INTEGER,
  fold TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE(hive, fold));
CREATE INDEX keys_by_parent ON keys(parent, fold);
CREATE TABLE vals(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
INSERT INTO keys(hive, parent, fold, path, name) VALUES(0, NULL, '', '', '');
INSERT INTO keys(hive, parent, fold, path, name) VALUES(1, NULL, '', '', '');
INSERT INTO keys(hive, parent, fold, path, name)
  SELECT 0, id, 'SOFTWARE', 'SOFTWARE', 'SOFTWARE' FROM keys WHERE hive = 0 AND fold = '';
INSERT INTO keys(hive, parent, fold, path, name)
  SELECT 0, id, 'SOFTWARE\CLASSES', 'SOFTWARE\Classes', 'Classes' FROM keys WHERE hive = 0 AND fold = 'SOFTWARE';
)sql";

// Waits for another writer with short sleeps first: a registry write holds the lock for tens of
// microseconds, so the default back-off (up to 100 ms per step) would waste most of the wait.
void BackOff(int count) {
  const auto pause = count < 16 ? std::chrono::microseconds(20)
                     : count < 64 ? std::chrono::microseconds(200)
                                  : std::chrono::microseconds(2000);
  std::this_thread::sleep_for(pause);
}

int BusyHandler(void* ctx, int count) {
  auto* c = static_cast<Conn*>(ctx);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_start = now;
  if (now - c->busy_start >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  BackOff(count);
  return 1;
}

struct Pool {
  std::mutex mu;
  uint64_t generation = 0;
  pid_t pid = 0;
  std::string path;
  std::vector<std::unique_ptr<Conn>> idle;
};

// Never destroyed: detached threads may still use the registry while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

std::string DbPath() { return (sysroot::Root() / "registry.db").string(); }

Conn::~Conn() {
  for (auto*& s : stmts_) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
  if (db_) sqlite3_close_v2(db_);
}

Status Conn::Fail(int rc, std::string_view what) {
  const int primary = rc & 0xFF;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  SetDetail("registry database " + path_ + ": " + std::string(what) + ": " + msg);
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      SetDetail("registry database " + path_ + ": another writer held it longer than " +
                std::to_string(kBusyTimeoutMs) + " ms (" + std::string(what) + ")");
      return ERROR_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      SetDetail("registry database " + path_ + " is corrupt or not a database (" + msg +
                "); it was left as it is");
      return ERROR_BADDB;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return db_ && sqlite3_system_errno(db_) == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

sqlite3_stmt* Conn::Get(StmtId id, Status* st) {
  if (!stmts_[id]) {
    int rc = sqlite3_prepare_v3(db_, kSql[id], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[id], nullptr);
    if (rc != SQLITE_OK) {
      if (stmts_[id]) sqlite3_finalize(stmts_[id]);
      stmts_[id] = nullptr;
      *st = Fail(rc, "preparing a statement");
      return nullptr;
    }
  }
  return stmts_[id];
}

Status Conn::Open(const std::string& path, uint64_t generation, std::unique_ptr<Conn>* out) {
  std::unique_ptr<Conn> c(new Conn);
  c->path_ = path;
  c->generation_ = generation;
  c->pid_ = getpid();
  std::string err;
  if (!sysroot::EnsureRoot(&err)) {
    SetDetail("registry database " + path + ": " + err);
    return ERROR_CANTOPEN;
  }
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
    SetDetail("registry database " + path + " is not a regular file");
    return ERROR_CANTOPEN;
  }
  int rc = sqlite3_open_v2(path.c_str(), &c->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return c->Fail(rc, "opening");
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_handler(c->db_, BusyHandler, c.get());
  if (Status st = c->Init(); st != ERROR_SUCCESS) return st;
  *out = std::move(c);
  return ERROR_SUCCESS;
}

Status Conn::Init() {
  auto exec = [&](const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); };
  // The three facts come from one statement, so from one snapshot: read one by one, they could
  // straddle another connection's schema commit and mix an empty file with a made one, which
  // looks like another program's database.
  auto look = [&](int64_t* app, int64_t* version, int64_t* objects) -> int {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT user_version FROM pragma_user_version),"
                                " (SELECT count(*) FROM sqlite_master)",
                                -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        *app = sqlite3_column_int64(s, 0);
        *version = sqlite3_column_int64(s, 1);
        *objects = sqlite3_column_int64(s, 2);
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_ERROR;
      }
    }
    sqlite3_finalize(s);
    return rc;
  };

  if (int rc = exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"); rc != SQLITE_OK)
    return Fail(rc, "setting options");
  // WAL: readers never wait for the writer, and a commit needs no fsync (synchronous=NORMAL);
  // a power cut may lose the last commits but never corrupts the file. Set only once the file is
  // known to be ours (or empty): the mode is written into the file.
  // Switching a new file to WAL upgrades a read lock to a write lock; when another connection
  // switches it at the same moment, SQLite answers SQLITE_BUSY at once, without the busy handler
  // (both waiting would deadlock), and expects the loser to let go and try again.
  auto wal = [&]() -> Status {
    const auto start = std::chrono::steady_clock::now();
    for (int count = 0;; ++count) {
      const int rc = exec("PRAGMA journal_mode=WAL");
      if (rc == SQLITE_OK) return ERROR_SUCCESS;
      if ((rc & 0xFF) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kBusyTimeoutMs))
        return Fail(rc, "setting WAL mode");
      BackOff(count);
    }
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    int64_t app = 0, version = 0, objects = 0;
    const int rc = look(&app, &version, &objects);
    if (rc != SQLITE_OK) {
      if (attempt == 1) exec("ROLLBACK");
      return Fail(rc, "reading the schema");
    }
    if (app == kApplicationId && version == kSchemaVersion) {
      if (attempt == 1) exec("ROLLBACK");
      return wal();
    }
    if (app == kApplicationId && version > kSchemaVersion) {
      if (attempt == 1) exec("ROLLBACK");
      SetDetail("registry database " + path_ + " was made by a newer version (format " +
                std::to_string(version) + "); it was left as it is");
      return ERROR_BADDB;
    }
    if (app != 0 || objects != 0) {
      if (attempt == 1) exec("ROLLBACK");
      SetDetail("registry database " + path_ + " holds another program's data; it was left as it is");
      return ERROR_BADDB;
    }
    if (attempt == 1) {
      // Still empty inside our write transaction: nobody else is creating it.
      const std::string schema = std::string(kSchema) + "PRAGMA application_id = " +
                                 std::to_string(kApplicationId) + ";\nPRAGMA user_version = " +
                                 std::to_string(kSchemaVersion) + ";\n";
      if (int rc2 = exec(schema.c_str()); rc2 != SQLITE_OK) {
        Status st = Fail(rc2, "creating the schema");
        exec("ROLLBACK");
        return st;
      }
      if (int rc2 = exec("COMMIT"); rc2 != SQLITE_OK) {
        Status st = Fail(rc2, "creating the schema");
        exec("ROLLBACK");
        return st;
      }
      return ERROR_SUCCESS;
    }
    // Empty database: create the schema under the write lock, after looking again.
    if (Status st = wal(); st != ERROR_SUCCESS) return st;
    if (int rc2 = exec("BEGIN IMMEDIATE"); rc2 != SQLITE_OK) return Fail(rc2, "creating the schema");
  }
  return ERROR_REGISTRY_IO_FAILED;
}

Lease::~Lease() {
  if (!conn_) return;
  Pool& p = ThePool();
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (conn_->generation() == p.generation && conn_->pid() == p.pid && p.idle.size() < kMaxIdle) {
      p.idle.push_back(std::move(conn_));
    } else {
      drop = std::move(conn_);
    }
  }
  // A connection inherited through fork is never used or closed by the child.
  if (drop && drop->pid() != getpid()) (void)drop.release();
}

Status Acquire(Lease* out) {
  const uint64_t gen = sysroot::Generation();
  Pool& p = ThePool();
  std::vector<std::unique_ptr<Conn>> stale;
  std::string path;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    const pid_t pid = getpid();
    if (p.pid != pid) {
      for (auto& c : p.idle) (void)c.release();  // inherited through fork: abandon
      p.idle.clear();
      p.pid = pid;
      p.generation = 0;
    }
    if (p.generation != gen) {
      stale.swap(p.idle);
      p.generation = gen;
      p.path.clear();
    }
    if (!p.idle.empty()) {
      out->conn_ = std::move(p.idle.back());
      p.idle.pop_back();
      return ERROR_SUCCESS;
    }
    path = p.path;
  }
  stale.clear();
  if (path.empty()) {
    path = DbPath();
    std::lock_guard<std::mutex> lk(p.mu);
    if (p.generation == gen) p.path = path;
  }
  return Conn::Open(path, gen, &out->conn_);
}

}  // namespace registry::detail
