#pragma once
// Internals of the registry layer shared by its source files.

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace registry::detail {

// ---- Names ----------------------------------------------------------------------------------

// UTF-16 -> UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> Utf8Strict(std::u16string_view s);

// Upper-cases as the registry compares names: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic
// and full-width Latin letters.
std::u16string Upcase(std::u16string_view s);

// One key path below a base key, split and checked.
struct KeyPathParts {
  std::vector<std::string> names;  // UTF-8, case kept
  std::vector<std::string> folds;  // UTF-8, upper-cased
};
// Splits at backslashes (empty parts are dropped), ends at the first NUL, checks every part.
Status SplitKeyPath(std::u16string_view path, KeyPathParts* out);
// Checks a value name (ends at the first NUL) and gives its UTF-8 and folded forms.
Status CheckValueName(std::u16string_view name, std::string* utf8, std::string* fold);

// Folded full path of a key from a base folded path and parts (first..last).
std::string JoinFold(const std::string& base, const KeyPathParts& parts, size_t count);
std::string JoinPath(const std::string& base, const KeyPathParts& parts, size_t count);

// ---- Error detail of the calling thread ------------------------------------------------------

void SetDetail(std::string text);
void ClearDetail();

// ---- Database connections --------------------------------------------------------------------

// Hive numbers in the database.
inline constexpr int kHiveMachine = 0;
inline constexpr int kHiveUser = 1;
// HKEY_CLASSES_ROOT lives at this folded path of the machine hive.
inline constexpr std::string_view kClassesFold = "SOFTWARE\\CLASSES";
inline constexpr std::string_view kClassesPath = "SOFTWARE\\Classes";

enum StmtId {
  kFindKey,
  kKeyExists,
  kInsertKey,
  kHasChild,
  kDeleteKeyById,
  kDeleteKeyAndBelow,
  kDeleteBelow,
  kDeleteValuesOfKey,
  kQueryValue,
  kQueryValueSize,
  kUpsertValue,
  kDeleteValue,
  kEnumKey,
  kEnumValue,
  kListKeys,
  kListValues,
  kBegin,
  kCommit,
  kRollback,
  kStmtCount
};

class Conn {
 public:
  ~Conn();
  // Opens (creating when absent) the database at path and checks its schema.
  static Status Open(const std::string& path, uint64_t generation, std::unique_ptr<Conn>* out);

  sqlite3* db() const { return db_; }
  uint64_t generation() const { return generation_; }
  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }

  // A prepared statement, reset and unbound; nullptr on failure (detail set).
  sqlite3_stmt* Get(StmtId id, Status* st);

  // Maps an SQLite result to a registry error and records the detail.
  Status Fail(int rc, std::string_view what);

  // Id of a hive's root key (0 = HKLM root, 1 = HKCU root, 2 = the classes root).
  std::optional<int64_t> root_ids[3];

  std::chrono::steady_clock::time_point busy_start;

 private:
  Conn() = default;
  Status Init();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kStmtCount] = {};
  uint64_t generation_ = 0;
  pid_t pid_ = 0;
  std::string path_;
};

// A connection borrowed from the process's pool for one call; returned on destruction.
class Lease {
 public:
  Lease() = default;
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend Status Acquire(Lease* out);
  std::unique_ptr<Conn> conn_;
};
Status Acquire(Lease* out);

// Path of registry.db of the current root.
std::string DbPath();

// Statement use: binds, steps and resets.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Text(int i, std::string_view t) {
    sqlite3_bind_text(s_, i, t.data() ? t.data() : "", static_cast<int>(t.size()), SQLITE_STATIC);
  }
  void Blob(int i, const void* p, size_t n) {
    static const char kEmpty = 0;
    sqlite3_bind_blob64(s_, i, n ? p : &kEmpty, n, SQLITE_STATIC);
  }
  int Step() { return sqlite3_step(s_); }
  int64_t ColInt(int c) const { return sqlite3_column_int64(s_, c); }
  std::string ColText(int c) const {
    const auto* p = sqlite3_column_text(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  std::vector<uint8_t> ColBlob(int c) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
    const int n = sqlite3_column_bytes(s_, c);
    return p && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* s_;
};

}  // namespace registry::detail
