#pragma once
// The installer's local SQLite stores: a database file opened (or created) with its table.
//
// A store whose open failed stays empty, and every operation on it fails softly (false, nothing).
// Nothing here logs or throws. Connections wait up to kBusyTimeoutMs for a lock held by another
// connection, and the writers of one file are serialised inside the process, so two threads that
// report at once both get their row written.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}
struct InstallProgressMsg;

inline constexpr int kBusyTimeoutMs = 2000;

inline constexpr char kConfigsCreateStatement[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
    "unique,value TEXT,encrypt int,json_data TEXT)";
inline constexpr char kInstallStatesCreateStatement[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
    "varchar(256) unique,install_state TEXT)";

inline constexpr char16_t kOemTableFileName[] = u"OTable.db";
inline constexpr char16_t kInstallStatesFileName[] = u"install_states.db";

class SqliteDatabase;
bool WriteInstallState(const SqliteDatabase& db, const InstallProgressMsg& msg);

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  virtual ~SqliteDatabase() = default;
  SqliteDatabase(const SqliteDatabase&) = default;
  SqliteDatabase& operator=(const SqliteDatabase&) = default;
  SqliteDatabase(SqliteDatabase&&) = default;
  SqliteDatabase& operator=(SqliteDatabase&&) = default;

  // Opens the database at a Windows-form path, creating its folder and the file when missing,
  // runs the create statement and switches to the write-ahead journal with full synchronisation.
  // On any failure the database is dropped. Never throws.
  void Open(std::u16string_view path, std::string_view create_statement);

  bool IsOpen() const { return db_ != nullptr; }
  const std::shared_ptr<SQLite::Database>& database() const { return db_; }

 protected:
  friend bool WriteInstallState(const SqliteDatabase& db, const InstallProgressMsg& msg);

  // Held by every write to this store's file (and by its open); valid while the store is open.
  std::unique_lock<std::mutex> LockWriters() const;

  std::shared_ptr<SQLite::Database> db_;

 private:
  std::mutex* writers_ = nullptr;  // process-wide, one per file, never destroyed
};

// "install_states.db" in the product's database folder; empty when the open failed.
SqliteDatabase OpenInstallStatesDb();

// Replaces the package's row with the message (package_name = pkgname, install_state = the
// message as compact JSON). False without an open database or on any error.
bool WriteInstallState(const SqliteDatabase& db, const InstallProgressMsg& msg);
