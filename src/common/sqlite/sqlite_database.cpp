/*
 * Opens SQLite files for the installer's stores and writes install progress into one of them. Open
 * finds the process-wide mutex of the file, prepares the connection under it and stores both in
 * the object; later writes take the same mutex through LockWriters. Copies of a store share its
 * connection and mutex.
 */
#include "common/sqlite/sqlite_database.h"

#include <filesystem>
#include <map>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "impl/install_interface.h"
#include "platform/sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace {

// One writer lock per database file for the whole process. Leaked on purpose: report threads may
// still write while static destruction runs.
std::mutex* WriterMutexFor(const fs::path& file) {
  static auto* guard = new std::mutex;
  static auto* mutexes = new std::map<std::string, std::mutex*>;
  std::error_code ec;
  // Different spellings of one path must end in the same key, or two writers would hold different
  // mutexes; this form also accepts a file that does not exist yet.
  fs::path key = fs::weakly_canonical(file, ec);
  if (ec) key = fs::absolute(file, ec).lexically_normal();
  std::lock_guard<std::mutex> lock(*guard);
  auto& m = (*mutexes)[key.string()];
  if (!m) m = new std::mutex;
  return m;
}

}  // namespace

void SqliteDatabase::Open(std::u16string_view path, std::string_view create_statement) {
  // Cleared first, so a failed reopening does not leave the previous database in place.
  db_.reset();
  writers_ = nullptr;
  try {
    const fs::path native = sysroot::ToNative(path);
    std::error_code ec;
    fs::create_directories(native.parent_path(), ec);  // a failure shows in the open below
    std::mutex* writers = WriterMutexFor(native);
    std::lock_guard<std::mutex> lock(*writers);
    // Declared after the lock, so a connection that fails below is closed while the lock is still
    // held.
    auto db = std::make_shared<SQLite::Database>(native.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 kBusyTimeoutMs);
    db->exec(std::string(create_statement));
    db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    // Published only after the table and the journal mode are set up.
    db_ = std::move(db);
    writers_ = writers;
  } catch (...) {
    db_.reset();
    writers_ = nullptr;
  }
}

std::unique_lock<std::mutex> SqliteDatabase::LockWriters() const {
  // An empty store gives a lock object that owns nothing.
  return writers_ ? std::unique_lock<std::mutex>(*writers_) : std::unique_lock<std::mutex>();
}

SqliteDatabase OpenInstallStatesDb() {
  SqliteDatabase db;
  db.Open(sysroot::Join(PathsConfig::Instance().DbDir(), kInstallStatesFileName), kInstallStatesCreateStatement);
  return db;
}

bool WriteInstallState(const SqliteDatabase& db, const InstallProgressMsg& msg) {
  if (!db.IsOpen()) return false;
  try {
    // Serialised before locking to keep the lock short; invalid UTF-8 in the message makes dump
    // throw, which ends in false.
    const std::string text = nlohmann::json(msg).dump();
    const auto lock = db.LockWriters();
    SQLite::Statement st(*db.database(), "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    st.bind(1, msg.pkgname);
    st.bind(2, text);
    st.exec();
    return true;
  } catch (...) {
    return false;
  }
}
