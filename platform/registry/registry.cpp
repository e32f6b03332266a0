// Registry operations on the database: handles, keys, values, the write-failure hook.
#include "platform/registry/registry.h"

#include <mutex>
#include <unordered_map>

#include "platform/registry/detail.h"
#include "platform/sysroot/sysroot.h"

namespace registry {

using namespace detail;

namespace {

// ---- Handles --------------------------------------------------------------------------------

struct HandleInfo {
  // Generation of the connection the handle was made on. Resolve refuses the handle on a
  // connection of another generation, because its id would then be looked up in another database.
  uint64_t generation = 0;
  int hive = kHiveMachine;
  // Row id of the key, taken when the handle was made. The row can be deleted while the handle
  // stays open, so operations must be ready to find it gone.
  int64_t id = 0;
  std::string fold;   // folded path below the hive
  std::string path;   // stored path below the hive
  // Changes only what KeyPath reports; lookups use the full path in the machine hive either way.
  bool classes = false;  // opened through HKEY_CLASSES_ROOT
  uint32_t access = 0;
};

// The handles open in this process, shared by its threads; `mu` guards both the map and the
// counter. Predefined hives have no entry here.
struct Handles {
  std::mutex mu;
  std::unordered_map<uint64_t, HandleInfo> open;
  // Only counts up, so the value of a closed handle is not given out again and a stale handle
  // finds nothing instead of somebody else's key.
  uint64_t next = 0x100000000ull;  // far from the predefined values
};

Handles& TheHandles() {
  // Leaving it allocated also lets a Key with static lifetime close its handle while the process
  // exits.
  static Handles* h = new Handles;  // never destroyed (see the pool)
  return *h;
}

// Serialises writers of this process, so that its threads queue here instead of polling the
// database lock; other processes are kept apart by SQLite's lock.
std::mutex& WriteMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

bool IsPredefined(HKEY h) {
  return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT;
}

// The key a handle stands for, resolved on one connection.
struct Target {
  int hive = kHiveMachine;
  int64_t id = 0;
  std::string fold;
  std::string path;
  bool classes = false;
  // Predefined hives keep full access; for an opened key Resolve puts in what the handle was
  // opened with.
  uint32_t access = KEY_ALL_ACCESS;
};

// The exit of the public calls that work on the database: a success wipes the error detail, while
// a failure keeps what the inner code recorded.
Status Finish(Status st) {
  if (st == ERROR_SUCCESS) ClearDetail();
  return st;
}

// Looks a key up by folded path: ERROR_SUCCESS with id/path, ERROR_FILE_NOT_FOUND, or a db error.
Status FindKey(Conn& c, int hive, const std::string& fold, int64_t* id, std::string* path) {
  Status st = ERROR_SUCCESS;
  auto* raw = c.Get(kFindKey, &st);
  if (!raw) return st;
  Stmt s(raw);
  s.Int(1, hive);
  s.Text(2, fold);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *id = s.ColInt(0);
    // The stored path may differ in case from what the caller typed, so handles are built from
    // this one. Callers that need only the id pass null.
    if (path) *path = s.ColText(1);
    return ERROR_SUCCESS;
  }
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  return c.Fail(rc, "looking up a key");
}

// Found and not found are both ERROR_SUCCESS here and differ only in `*exists`; any other status
// is a database failure.
Status KeyExists(Conn& c, int64_t id, bool* exists) {
  Status st = ERROR_SUCCESS;
  auto* raw = c.Get(kKeyExists, &st);
  if (!raw) return st;
  Stmt s(raw);
  s.Int(1, id);
  const int rc = s.Step();
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    *exists = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
  }
  return c.Fail(rc, "looking up a key");
}

// `if_exists` when key `id` is still there, ERROR_KEY_DELETED when it is gone.
Status UnlessDeleted(Conn& c, int64_t id, Status if_exists) {
  bool exists = false;
  // A database error takes precedence over both answers, so a failed lookup is not mistaken for a
  // deleted key.
  if (Status st = KeyExists(c, id, &exists); st != ERROR_SUCCESS) return st;
  return exists ? if_exists : ERROR_KEY_DELETED;
}

// A miss on a key's values: the key itself may be gone.
Status MissOn(Conn& c, const Target& t) { return UnlessDeleted(c, t.id, ERROR_FILE_NOT_FOUND); }

// `parent` must be the id of an existing row. The new id comes from SQLite's last insert rowid,
// which is kept per connection, so inserts made on other connections cannot disturb it.
Status InsertKey(Conn& c, int hive, int64_t parent, const std::string& fold, const std::string& path,
                 const std::string& name, int64_t* id) {
  Status st = ERROR_SUCCESS;
  auto* raw = c.Get(kInsertKey, &st);
  if (!raw) return st;
  Stmt s(raw);
  s.Int(1, hive);
  s.Int(2, parent);
  s.Text(3, fold);
  s.Text(4, path);
  s.Text(5, name);
  const int rc = s.Step();
  if (rc != SQLITE_DONE) return c.Fail(rc, "creating a key");
  *id = sqlite3_last_insert_rowid(c.db());
  return ERROR_SUCCESS;
}

// Slots are 0 for HKEY_LOCAL_MACHINE, 1 for HKEY_CURRENT_USER and 2 for HKEY_CLASSES_ROOT. The id
// can be cached on the connection because the delete operations refuse hive roots.
Status RootId(Conn& c, int slot, int64_t* id) {
  if (c.root_ids[slot]) {
    *id = *c.root_ids[slot];
    return ERROR_SUCCESS;
  }
  const int hive = slot == 1 ? kHiveUser : kHiveMachine;
  // The two real hives have their root at the empty path; the classes root is a key inside the
  // machine hive.
  const std::string fold = slot == 2 ? std::string(kClassesFold) : std::string();
  Status st = FindKey(c, hive, fold, id, nullptr);
  // A hive without its root means a damaged database. Passing on ERROR_FILE_NOT_FOUND would tell
  // the caller that merely the requested key is absent.
  if (st == ERROR_FILE_NOT_FOUND) {
    SetDetail("registry database " + c.path() + " lacks the root key of a hive");
    st = ERROR_BADDB;
  }
  // Cached only on success, so a failed lookup is tried again on the next call.
  if (st == ERROR_SUCCESS) c.root_ids[slot] = *id;
  return st;
}

// Turns a handle into a key without checking that an opened key still has its row; callers learn
// that from their own statement or from UnlessDeleted.
Status Resolve(Conn& c, HKEY h, Target* t) {
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT) {
    const int slot = h == HKEY_LOCAL_MACHINE ? 0 : h == HKEY_CURRENT_USER ? 1 : 2;
    t->hive = slot == 1 ? kHiveUser : kHiveMachine;
    t->classes = slot == 2;
    t->fold = slot == 2 ? std::string(kClassesFold) : std::string();
    t->path = slot == 2 ? std::string(kClassesPath) : std::string();
    t->access = KEY_ALL_ACCESS;
    return RootId(c, slot, &t->id);
  }
  Handles& hs = TheHandles();
  // The entry is copied out under the lock, so the database work that follows does not hold it and
  // another thread may close the handle meanwhile.
  std::lock_guard<std::mutex> lk(hs.mu);
  auto it = hs.open.find(static_cast<uint64_t>(h));
  if (it == hs.open.end() || it->second.generation != c.generation()) {
    SetDetail("the key handle is not open (or belongs to another system root)");
    return ERROR_INVALID_HANDLE;
  }
  const HandleInfo& hi = it->second;
  t->hive = hi.hive;
  t->id = hi.id;
  t->fold = hi.fold;
  t->path = hi.path;
  t->classes = hi.classes;
  t->access = hi.access;
  return ERROR_SUCCESS;
}

// The hive and the classes mark come from `base`, so every key reached through HKEY_CLASSES_ROOT
// keeps the mark. `access` is stored just as the caller asked for it, and CheckAccess tests
// against it later.
HKEY NewHandle(const Conn& c, const Target& base, int64_t id, std::string fold, std::string path,
               uint32_t access) {
  Handles& hs = TheHandles();
  std::lock_guard<std::mutex> lk(hs.mu);
  const uint64_t v = hs.next++;
  HandleInfo hi;
  hi.generation = c.generation();
  hi.hive = base.hive;
  hi.id = id;
  hi.fold = std::move(fold);
  hi.path = std::move(path);
  hi.classes = base.classes;
  hi.access = access;
  hs.open.emplace(v, std::move(hi));
  return HKEY{v};
}

// Works on the folded path, so the classes root is recognised whether it is reached through
// HKEY_CLASSES_ROOT or through the machine hive. The same path in the user hive is an ordinary
// key.
bool IsHiveRoot(int hive, const std::string& fold) {
  return fold.empty() || (hive == kHiveMachine && fold == kClassesFold);
}

// Whether `fold` is `prefix` or lies below it; an empty prefix covers the whole hive. The
// backslash test keeps siblings apart: with prefix a\b, the key a\b\c has a backslash at index 3
// and matches, while a\bc has a 'c' there and does not.
bool Under(const std::string& fold, const std::string& prefix) {
  return prefix.empty() || fold == prefix ||
         (fold.size() > prefix.size() && fold.compare(0, prefix.size(), prefix) == 0 &&
          fold[prefix.size()] == '\\');
}

// ---- The write-failure hook (machine.json "registry_fail_writes") --------------------------

struct FailPrefix {
  int hive;
  std::string fold;
  std::string text;  // as written in machine.json
};

// Parsed form of the machine.json list, kept until the generation of the system root changes.
struct FailHook {
  std::mutex mu;
  uint64_t generation = 0;
  std::vector<FailPrefix> prefixes;
};

// Returns a copy made under the lock, so the caller can walk it while another thread rebuilds the
// list for a new system root.
std::vector<FailPrefix> FailPrefixes() {
  static FailHook* hook = new FailHook;
  const uint64_t gen = sysroot::Generation();
  std::lock_guard<std::mutex> lk(hook->mu);
  if (hook->generation != gen) {
    hook->prefixes.clear();
    for (const auto& entry : sysroot::MachineStrings("registry_fail_writes")) {
      auto wide = FromUtf8(entry);
      // Entries that are not valid UTF-8, not a rooted path or not a valid key path are skipped
      // without an error.
      if (!wide) continue;
      auto rooted = ParseRootedPath(*wide);
      if (!rooted) continue;
      KeyPathParts parts;
      if (SplitKeyPath(rooted->second, &parts) != ERROR_SUCCESS) continue;
      // A classes entry is rewritten as a machine hive path, so it also catches writes that reach
      // the same key through HKEY_LOCAL_MACHINE.
      const bool classes = rooted->first == HKEY_CLASSES_ROOT;
      const int hive = rooted->first == HKEY_CURRENT_USER ? kHiveUser : kHiveMachine;
      hook->prefixes.push_back(
          {hive, JoinFold(classes ? std::string(kClassesFold) : std::string(), parts, parts.folds.size()), entry});
    }
    hook->generation = gen;
  }
  return hook->prefixes;
}

// A write to the key (tree = to the key and everything below it) that the hook makes fail.
bool WriteBlocked(int hive, const std::string& fold, bool tree) {
  for (const auto& p : FailPrefixes()) {
    if (p.hive != hive) continue;
    // The second test looks the other way, for a failing path inside the tree. With a\b listed,
    // deleting just the key a is let through, but deleting the tree a is blocked because it would
    // take a\b along.
    if (Under(fold, p.fold) || (tree && Under(p.fold, fold))) {
      SetDetail("writes under " + p.text + " are made to fail (machine.json registry_fail_writes)");
      return true;
    }
  }
  return false;
}

// ---- Transactions ---------------------------------------------------------------------------

class Transaction {
 public:
  // Takes the process-wide write mutex even before Begin and holds it for the object's lifetime.
  // The mutex is not recursive, so a thread holding a Transaction must not start another or call
  // SetImpl or DeleteValueImpl.
  explicit Transaction(Conn& c) : c_(c), lock_(WriteMutex()) {}
  // Undoes the write on every early return between Begin and a successful Commit. `lock_` is
  // released only after this body has run, so the next writer of this process starts after the
  // rollback.
  ~Transaction() {
    if (open_) Run(kRollback, "rolling back");
  }
  Status Begin() {
    Status st = Run(kBegin, "starting a write");
    // Stays false when the start failed, as there is then nothing to roll back.
    open_ = st == ERROR_SUCCESS;
    return st;
  }
  Status Commit() {
    Status st = Run(kCommit, "committing a write");
    // A failed commit leaves the transaction marked open, so the destructor still rolls it back.
    if (st == ERROR_SUCCESS) open_ = false;
    return st;
  }

 private:
  Status Run(StmtId id, const char* what) {
    Status st = ERROR_SUCCESS;
    auto* raw = c_.Get(id, &st);
    if (!raw) return st;
    Stmt s(raw);
    const int rc = s.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : c_.Fail(rc, what);
  }
  Conn& c_;
  std::lock_guard<std::mutex> lock_;
  bool open_ = false;
};

// For statements that yield no rows: anything but SQLITE_DONE, even a row, counts as a failure.
Status Step(Conn& c, Stmt& s, const char* what) {
  const int rc = s.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : c.Fail(rc, what);
}

Status CheckAccess(const Target& t, uint32_t need) {
  // Every bit of `need` must be present. A handle opened with KEY_READ (0x20019) lacks
  // KEY_SET_VALUE (0x0002), so the masked result is 0 and a write is denied.
  if ((t.access & need) == need) return ERROR_SUCCESS;
  SetDetail("the key was not opened with the access this call needs");
  return ERROR_ACCESS_DENIED;
}

// A connection and the key behind handle `key`, which must have been opened with `need`.
Status UseKey(HKEY key, uint32_t need, Lease* c, Target* t) {
  // The connection has to come first, because Resolve compares the handle's generation with it and
  // may read a root id through it.
  if (Status st = Acquire(c); st != ERROR_SUCCESS) return st;
  if (Status st = Resolve(**c, key, t); st != ERROR_SUCCESS) return st;
  return CheckAccess(*t, need);
}

// ---- Operations ---------------------------------------------------------------------------

Status OpenImpl(HKEY parent, std::u16string_view sub_key, uint32_t access, HKEY* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  KeyPathParts parts;
  // Parsed before a connection is taken, so a malformed path fails without touching the database.
  if (Status st = SplitKeyPath(sub_key, &parts); st != ERROR_SUCCESS) return st;
  Lease c;
  if (Status st = Acquire(&c); st != ERROR_SUCCESS) return st;
  Target base;
  if (Status st = Resolve(*c, parent, &base); st != ERROR_SUCCESS) return st;
  // A predefined hive opened with an empty sub key stays the same constant and gets no table
  // entry. Resolve has already run, so an unusable database is still reported.
  if (parts.names.empty() && IsPredefined(parent)) {
    *out = parent;
    return ERROR_SUCCESS;
  }
  std::string fold = JoinFold(base.fold, parts, parts.folds.size());
  std::string path;
  int64_t id = base.id;
  if (parts.names.empty()) {
    // An empty sub key on an opened handle gives a second, independent handle with its own access,
    // provided that the row still exists.
    if (Status st = UnlessDeleted(*c, base.id, ERROR_SUCCESS); st != ERROR_SUCCESS) return st;
    path = base.path;
  } else {
    Status st = FindKey(*c, base.hive, fold, &id, &path);
    // Tells a missing sub key from a parent deleted under its handle, which gives
    // ERROR_KEY_DELETED. Hive roots are left out, as they cannot be deleted through these calls.
    if (st == ERROR_FILE_NOT_FOUND && !IsPredefined(parent)) {
      if (Status st2 = UnlessDeleted(*c, base.id, ERROR_SUCCESS); st2 != ERROR_SUCCESS) return st2;
    }
    if (st != ERROR_SUCCESS) return st;
  }
  *out = NewHandle(*c, base, id, std::move(fold), std::move(path), access);
  return ERROR_SUCCESS;
}

// Looks for the key without a transaction first, so opening an existing one needs neither the
// write lock nor KEY_CREATE_SUB_KEY and is untouched by the write-failure hook. Only a miss goes
// on to the transaction.
Status CreateImpl(HKEY parent, std::u16string_view sub_key, uint32_t access, HKEY* out, bool* created) {
  if (created) *created = false;
  if (!out) return ERROR_INVALID_PARAMETER;
  KeyPathParts parts;
  if (Status st = SplitKeyPath(sub_key, &parts); st != ERROR_SUCCESS) return st;
  Lease c;
  if (Status st = Acquire(&c); st != ERROR_SUCCESS) return st;
  Target base;
  if (Status st = Resolve(*c, parent, &base); st != ERROR_SUCCESS) return st;
  if (parts.names.empty() && IsPredefined(parent)) {
    *out = parent;
    return ERROR_SUCCESS;
  }
  const size_t n = parts.folds.size();
  std::string fold = JoinFold(base.fold, parts, n);
  std::string path;
  int64_t id = 0;
  // With an empty sub key there is nothing to look up by path; the branch for n == 0 below checks
  // the parent by id instead.
  Status st = n == 0 ? ERROR_FILE_NOT_FOUND : FindKey(*c, base.hive, fold, &id, &path);
  if (st == ERROR_SUCCESS) {
    *out = NewHandle(*c, base, id, std::move(fold), std::move(path), access);
    return ERROR_SUCCESS;
  }
  if (st != ERROR_FILE_NOT_FOUND) return st;
  if (n == 0) {
    // The parent handle's own key: open it again when it still exists.
    if (Status st2 = UnlessDeleted(*c, base.id, ERROR_SUCCESS); st2 != ERROR_SUCCESS) return st2;
    *out = NewHandle(*c, base, base.id, std::move(fold), base.path, access);
    return ERROR_SUCCESS;
  }
  if (Status st2 = CheckAccess(base, KEY_CREATE_SUB_KEY); st2 != ERROR_SUCCESS) return st2;
  // Testing the deepest key is enough: if a missing parent lay under a failing prefix, the target
  // below it would too.
  if (WriteBlocked(base.hive, fold, false)) return ERROR_ACCESS_DENIED;

  Transaction tx(*c);
  if (Status st2 = tx.Begin(); st2 != ERROR_SUCCESS) return st2;
  // Resolve did not look at the parent's row, and another writer may have deleted it before the
  // transaction began. Inserting below it would then attach keys to a parent that is gone.
  if (Status st2 = UnlessDeleted(*c, base.id, ERROR_SUCCESS); st2 != ERROR_SUCCESS) return st2;
  int64_t parent_id = base.id;
  std::string parent_path = base.path;
  // Stays false when another writer created the whole path after the first lookup; the call then
  // counts as opening an existing key.
  bool made = false;
  // Walks down one segment at a time, looking each up again inside the transaction. For base a and
  // sub key b\c where a\b exists, the first round finds a\b and the second inserts a\b\c with the
  // id of a\b as its parent.
  for (size_t i = 1; i <= n; ++i) {
    const std::string f = JoinFold(base.fold, parts, i);
    int64_t kid = 0;
    std::string kpath;
    Status s2 = FindKey(*c, base.hive, f, &kid, &kpath);
    if (s2 == ERROR_FILE_NOT_FOUND) {
      // Existing ancestors keep their case; the new part is added as given.
      kpath = parent_path.empty() ? parts.names[i - 1] : parent_path + "\\" + parts.names[i - 1];
      s2 = InsertKey(*c, base.hive, parent_id, f, kpath, parts.names[i - 1], &kid);
      made = true;
    }
    // Returning here lets the transaction roll back, so parents inserted in earlier rounds do not
    // remain.
    if (s2 != ERROR_SUCCESS) return s2;
    parent_id = kid;
    parent_path = std::move(kpath);
  }
  // `*created` and the handle are set only after the commit, so a failed commit hands out nothing
  // that refers to rolled back rows.
  if (Status st2 = tx.Commit(); st2 != ERROR_SUCCESS) return st2;
  if (created) *created = made;
  *out = NewHandle(*c, base, parent_id, std::move(fold), std::move(parent_path), access);
  return ERROR_SUCCESS;
}

Status QueryImpl(HKEY key, std::u16string_view name, uint32_t* type, std::vector<uint8_t>* data, size_t* size) {
  std::string vname, vfold;
  if (Status st = CheckValueName(name, &vname, &vfold); st != ERROR_SUCCESS) return st;
  Lease c;
  Target t;
  if (Status st = UseKey(key, KEY_QUERY_VALUE, &c, &t); st != ERROR_SUCCESS) return st;
  Status st = ERROR_SUCCESS;
  // Without `data` another statement is run whose column 1 is the byte count instead of the bytes,
  // so asking for the size does not load the value.
  auto* raw = c->Get(data ? kQueryValue : kQueryValueSize, &st);
  if (!raw) return st;
  Stmt s(raw);
  s.Int(1, t.id);
  s.Text(2, vfold);
  const int rc = s.Step();
  // No row means that either the value or the whole key is missing; MissOn finds out which.
  if (rc == SQLITE_DONE) return MissOn(*c, t);
  if (rc != SQLITE_ROW) return c->Fail(rc, "reading a value");
  if (type) *type = static_cast<uint32_t>(s.ColInt(0));
  if (data) {
    *data = s.ColBlob(1);
    if (size) *size = data->size();
  } else if (size) {
    *size = static_cast<size_t>(s.ColInt(1));
  }
  return ERROR_SUCCESS;
}

Status SetImpl(HKEY key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data) {
  std::string vname, vfold;
  if (Status st = CheckValueName(name, &vname, &vfold); st != ERROR_SUCCESS) return st;
  // Exactly 16 MiB (16,777,216 bytes) is still accepted; one byte more is refused before a
  // connection is taken.
  if (data.size() > kMaxValueBytes) {
    SetDetail("value data is larger than 16 MiB");
    return ERROR_INVALID_PARAMETER;
  }
  Lease c;
  Target t;
  if (Status st = UseKey(key, KEY_SET_VALUE, &c, &t); st != ERROR_SUCCESS) return st;
  if (WriteBlocked(t.hive, t.fold, false)) return ERROR_ACCESS_DENIED;
  // One statement is a transaction of its own in SQLite, so the mutex suffices here and no
  // Transaction is needed.
  std::lock_guard<std::mutex> lk(WriteMutex());
  Status st = ERROR_SUCCESS;
  auto* raw = c->Get(kUpsertValue, &st);
  if (!raw) return st;
  Stmt s(raw);
  s.Int(1, t.id);
  // The folded name is what identifies the value; the name as given is passed along for storage.
  s.Text(2, vfold);
  s.Text(3, vname);
  s.Int(4, type);
  s.Blob(5, data.data(), data.size());
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  // The key was deleted after its handle was opened. The foreign key check catches this within the
  // write itself, which leaves no gap between a separate existence check and the insert.
  if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return ERROR_KEY_DELETED;
  return c->Fail(rc, "writing a value");
}

Status DeleteValueImpl(HKEY key, std::u16string_view name) {
  std::string vname, vfold;
  if (Status st = CheckValueName(name, &vname, &vfold); st != ERROR_SUCCESS) return st;
  Lease c;
  Target t;
  if (Status st = UseKey(key, KEY_SET_VALUE, &c, &t); st != ERROR_SUCCESS) return st;
  if (WriteBlocked(t.hive, t.fold, false)) return ERROR_ACCESS_DENIED;
  // Held until the function returns, so it also covers reading the change count below.
  std::lock_guard<std::mutex> lk(WriteMutex());
  Status st = ERROR_SUCCESS;
  auto* raw = c->Get(kDeleteValue, &st);
  if (!raw) return st;
  {
    Stmt s(raw);
    s.Int(1, t.id);
    s.Text(2, vfold);
    if (Status st2 = Step(*c, s, "deleting a value"); st2 != ERROR_SUCCESS) return st2;
  }
  // Counts the rows of the last completed write on this connection, so no other write may come
  // between the delete and this line. Zero means the value was not there, or its key is gone.
  if (sqlite3_changes(c->db()) > 0) return ERROR_SUCCESS;
  return MissOn(*c, t);
}

// The key a delete names: the parent's key itself for an empty sub key.
Status DeleteTarget(Conn& c, HKEY parent, std::u16string_view sub_key, Target* base, std::string* fold,
                    bool* self) {
  // Only resolves the parent and builds the path; whether the key exists is left to the caller,
  // which checks it inside its transaction.
  KeyPathParts parts;
  if (Status st = SplitKeyPath(sub_key, &parts); st != ERROR_SUCCESS) return st;
  if (Status st = Resolve(c, parent, base); st != ERROR_SUCCESS) return st;
  *fold = JoinFold(base->fold, parts, parts.folds.size());
  *self = parts.folds.empty();
  return ERROR_SUCCESS;
}

Status DeleteKeyImpl(HKEY parent, std::u16string_view sub_key) {
  Lease c;
  if (Status st = Acquire(&c); st != ERROR_SUCCESS) return st;
  Target base;
  std::string fold;
  bool self = false;
  if (Status st = DeleteTarget(*c, parent, sub_key, &base, &fold, &self); st != ERROR_SUCCESS) return st;
  // Tested on the joined path, so it catches a root given as the parent with an empty sub key as
  // well as the classes root named by its path in the machine hive.
  if (IsHiveRoot(base.hive, fold)) {
    SetDetail("a hive root cannot be deleted");
    return ERROR_ACCESS_DENIED;
  }
  if (WriteBlocked(base.hive, fold, false)) return ERROR_ACCESS_DENIED;
  Transaction tx(*c);
  if (Status st = tx.Begin(); st != ERROR_SUCCESS) return st;
  int64_t id = 0;
  // The handle's own key is deleted by id, not by path. If that path was deleted and created again
  // under another id, the caller gets ERROR_KEY_DELETED and the newer key stays.
  if (self) {
    if (Status st = UnlessDeleted(*c, base.id, ERROR_SUCCESS); st != ERROR_SUCCESS) return st;
    id = base.id;
  } else if (Status st = FindKey(*c, base.hive, fold, &id, nullptr); st != ERROR_SUCCESS) {
    return st;
  }
  Status st = ERROR_SUCCESS;
  // The child check and the delete share one transaction, so no sub key can be added between them.
  auto* has_child = c->Get(kHasChild, &st);
  if (!has_child) return st;
  {
    Stmt s(has_child);
    s.Int(1, id);
    const int rc = s.Step();
    if (rc == SQLITE_ROW) {
      SetDetail("the key has sub keys (delete them first, or delete the tree)");
      return ERROR_ACCESS_DENIED;
    }
    if (rc != SQLITE_DONE) return c->Fail(rc, "deleting a key");
  }
  auto* del = c->Get(kDeleteKeyById, &st);
  if (!del) return st;
  {
    Stmt s(del);
    s.Int(1, id);
    if (Status st2 = Step(*c, s, "deleting a key"); st2 != ERROR_SUCCESS) return st2;
  }
  return tx.Commit();
}

Status DeleteTreeImpl(HKEY parent, std::u16string_view sub_key) {
  Lease c;
  if (Status st = Acquire(&c); st != ERROR_SUCCESS) return st;
  Target base;
  std::string fold;
  bool self = false;
  if (Status st = DeleteTarget(*c, parent, sub_key, &base, &fold, &self); st != ERROR_SUCCESS) return st;
  // A hive root may be neither deleted nor emptied, nor lie inside the deleted tree.
  if (IsHiveRoot(base.hive, fold) ||
      (base.hive == kHiveMachine && Under(std::string(kClassesFold), fold))) {
    // Also reached for HKLM\SOFTWARE, which is no root itself but contains the classes root.
    SetDetail("a hive root cannot be deleted");
    return ERROR_ACCESS_DENIED;
  }
  if (WriteBlocked(base.hive, fold, true)) return ERROR_ACCESS_DENIED;
  const std::string lo = fold + "\\";
  const std::string hi = fold + "]";  // the character after the backslash
  Transaction tx(*c);
  if (Status st = tx.Begin(); st != ERROR_SUCCESS) return st;
  Status st = ERROR_SUCCESS;
  // With an empty sub key the key's own row must survive, so its values and the keys below it are
  // removed by two separate statements.
  if (self) {
    if (Status st2 = UnlessDeleted(*c, base.id, ERROR_SUCCESS); st2 != ERROR_SUCCESS) return st2;
    auto* vals = c->Get(kDeleteValuesOfKey, &st);
    if (!vals) return st;
    {
      Stmt s(vals);
      s.Int(1, base.id);
      if (Status st2 = Step(*c, s, "deleting values"); st2 != ERROR_SUCCESS) return st2;
    }
    auto* below = c->Get(kDeleteBelow, &st);
    if (!below) return st;
    Stmt s(below);
    s.Int(1, base.hive);
    s.Text(2, lo);
    s.Text(3, hi);
    if (Status st2 = Step(*c, s, "deleting a tree"); st2 != ERROR_SUCCESS) return st2;
  } else {
    auto* del = c->Get(kDeleteKeyAndBelow, &st);
    if (!del) return st;
    Stmt s(del);
    s.Int(1, base.hive);
    s.Text(2, fold);
    s.Text(3, lo);
    s.Text(4, hi);
    if (Status st2 = Step(*c, s, "deleting a tree"); st2 != ERROR_SUCCESS) return st2;
    // Nothing matched, so the named key does not exist. Returning without a commit rolls back a
    // transaction that changed nothing.
    if (sqlite3_changes(c->db()) == 0) {
      if (!IsPredefined(parent)) {
        if (Status st2 = UnlessDeleted(*c, base.id, ERROR_SUCCESS); st2 != ERROR_SUCCESS) return st2;
      }
      return ERROR_FILE_NOT_FOUND;
    }
  }
  return tx.Commit();
}

// Each call is a fresh query by position, so sub keys added or deleted between two calls shift the
// indexes. ListSubKeysImpl reads them in one go instead.
Status EnumKeyImpl(HKEY key, uint32_t index, std::u16string* name) {
  if (!name) return ERROR_INVALID_PARAMETER;
  Lease c;
  Target t;
  if (Status st = UseKey(key, KEY_ENUMERATE_SUB_KEYS, &c, &t); st != ERROR_SUCCESS) return st;
  Status st = ERROR_SUCCESS;
  auto* raw = c->Get(kEnumKey, &st);
  if (!raw) return st;
  Stmt s(raw);
  s.Int(1, t.id);
  s.Int(2, index);
  const int rc = s.Step();
  // A stored name that is not valid UTF-8 comes out empty and does not fail the call.
  if (rc == SQLITE_ROW) {
    *name = FromUtf8(s.ColText(0)).value_or(u"");
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return c->Fail(rc, "listing sub keys");
  // An index past the end and a deleted key both yield no row; only a key that still exists gives
  // ERROR_NO_MORE_ITEMS.
  return UnlessDeleted(*c, t.id, ERROR_NO_MORE_ITEMS);
}

Status EnumValueImpl(HKEY key, uint32_t index, std::u16string* name, uint32_t* type, std::vector<uint8_t>* data) {
  Lease c;
  Target t;
  if (Status st = UseKey(key, KEY_QUERY_VALUE, &c, &t); st != ERROR_SUCCESS) return st;
  Status st = ERROR_SUCCESS;
  auto* raw = c->Get(kEnumValue, &st);
  if (!raw) return st;
  Stmt s(raw);
  s.Int(1, t.id);
  s.Int(2, index);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) {
    // Each output may be null here, unlike the name in EnumKeyImpl.
    if (name) *name = FromUtf8(s.ColText(0)).value_or(u"");
    if (type) *type = static_cast<uint32_t>(s.ColInt(1));
    if (data) *data = s.ColBlob(2);
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return c->Fail(rc, "listing values");
  return UnlessDeleted(*c, t.id, ERROR_NO_MORE_ITEMS);
}

Status ListSubKeysImpl(HKEY key, std::vector<std::u16string>* names) {
  if (!names) return ERROR_INVALID_PARAMETER;
  // Cleared before anything can fail, so old entries do not survive an error. A failure partway
  // leaves the names read so far; only ERROR_SUCCESS means the list is complete.
  names->clear();
  Lease c;
  Target t;
  if (Status st = UseKey(key, KEY_ENUMERATE_SUB_KEYS, &c, &t); st != ERROR_SUCCESS) return st;
  Status st = ERROR_SUCCESS;
  auto* raw = c->Get(kListKeys, &st);
  if (!raw) return st;
  {
    Stmt s(raw);
    s.Int(1, t.id);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) names->push_back(FromUtf8(s.ColText(0)).value_or(u""));
    if (rc != SQLITE_DONE) return c->Fail(rc, "listing sub keys");
  }
  // One name proves that the key was there; an empty list needs the extra lookup to tell a key
  // without sub keys from a deleted one.
  if (!names->empty()) return ERROR_SUCCESS;
  return UnlessDeleted(*c, t.id, ERROR_SUCCESS);
}

Status ListValuesImpl(HKEY key, std::vector<Value>* values) {
  if (!values) return ERROR_INVALID_PARAMETER;
  values->clear();
  Lease c;
  Target t;
  if (Status st = UseKey(key, KEY_QUERY_VALUE, &c, &t); st != ERROR_SUCCESS) return st;
  Status st = ERROR_SUCCESS;
  auto* raw = c->Get(kListValues, &st);
  if (!raw) return st;
  {
    Stmt s(raw);
    s.Int(1, t.id);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Value v;
      v.name = FromUtf8(s.ColText(0)).value_or(u"");
      v.type = static_cast<uint32_t>(s.ColInt(1));
      v.data = s.ColBlob(2);
      values->push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return c->Fail(rc, "listing values");
  }
  // As in ListSubKeysImpl, only an empty result leaves open whether the key still exists.
  if (!values->empty()) return ERROR_SUCCESS;
  return UnlessDeleted(*c, t.id, ERROR_SUCCESS);
}

}  // namespace

Status OpenKey(HKEY parent, std::u16string_view sub_key, uint32_t access, HKEY* out) {
  return Finish(OpenImpl(parent, sub_key, access, out));
}

Status CreateKey(HKEY parent, std::u16string_view sub_key, uint32_t access, HKEY* out, bool* created) {
  return Finish(CreateImpl(parent, sub_key, access, out, created));
}

Status OpenKey(HKEY parent, std::u16string_view sub_key, uint32_t access, Key* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  // Closes the key held so far even if the open then fails. `parent` must therefore not be an
  // opened handle that `out` itself owns, as it would be closed before it is used.
  out->reset();
  HKEY h{};
  Status st = OpenKey(parent, sub_key, access, &h);
  if (st == ERROR_SUCCESS) *out = Key(h);
  return st;
}

Status CreateKey(HKEY parent, std::u16string_view sub_key, uint32_t access, Key* out, bool* created) {
  if (!out) return ERROR_INVALID_PARAMETER;
  // The same rule as for OpenKey applies: an opened handle owned by `out` cannot serve as
  // `parent`.
  out->reset();
  HKEY h{};
  Status st = CreateKey(parent, sub_key, access, &h, created);
  if (st == ERROR_SUCCESS) *out = Key(h);
  return st;
}

// Leaves the error detail alone, so that a Key going out of scope keeps the reason of the
// failure just before.
Status CloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  Handles& hs = TheHandles();
  std::lock_guard<std::mutex> lk(hs.mu);
  // Closing the same handle twice gives ERROR_INVALID_HANDLE the second time. The generation is
  // not compared, so handles from an earlier system root can still be closed.
  return hs.open.erase(static_cast<uint64_t>(key)) == 0 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

Status QueryValue(HKEY key, std::u16string_view name, uint32_t* type, std::vector<uint8_t>* data, size_t* size) {
  return Finish(QueryImpl(key, name, type, data, size));
}

Status SetValue(HKEY key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data) {
  return Finish(SetImpl(key, name, type, data));
}

Status DeleteValue(HKEY key, std::u16string_view name) { return Finish(DeleteValueImpl(key, name)); }

Status DeleteKey(HKEY parent, std::u16string_view sub_key) { return Finish(DeleteKeyImpl(parent, sub_key)); }

Status DeleteTree(HKEY parent, std::u16string_view sub_key) { return Finish(DeleteTreeImpl(parent, sub_key)); }

Status EnumKey(HKEY key, uint32_t index, std::u16string* name) { return Finish(EnumKeyImpl(key, index, name)); }

Status EnumValue(HKEY key, uint32_t index, std::u16string* name, uint32_t* type, std::vector<uint8_t>* data) {
  return Finish(EnumValueImpl(key, index, name, type, data));
}

Status ListSubKeys(HKEY key, std::vector<std::u16string>* names) { return Finish(ListSubKeysImpl(key, names)); }

Status ListValues(HKEY key, std::vector<Value>* values) { return Finish(ListValuesImpl(key, values)); }

// Answers from the handle table alone, without a connection, so it also works for a key that has
// since been deleted or belongs to an earlier system root.
Status KeyPath(HKEY key, std::u16string* path) {
  if (!path) return ERROR_INVALID_PARAMETER;
  if (IsPredefined(key)) {
    path->clear();
    return Finish(ERROR_SUCCESS);
  }
  std::string p;
  bool classes = false;
  {
    Handles& hs = TheHandles();
    std::lock_guard<std::mutex> lk(hs.mu);
    auto it = hs.open.find(static_cast<uint64_t>(key));
    if (it == hs.open.end()) {
      SetDetail("the key handle is not open");
      return ERROR_INVALID_HANDLE;
    }
    p = it->second.path;
    classes = it->second.classes;
  }
  // Cuts off the classes root and the backslash after it. With a root of SOFTWARE\Classes (16
  // characters), SOFTWARE\Classes\.txt is cut at index 17 and gives .txt.
  if (classes) p = p.size() > kClassesPath.size() ? p.substr(kClassesPath.size() + 1) : std::string();
  *path = FromUtf8(p).value_or(u"");
  return Finish(ERROR_SUCCESS);
}

std::string DatabasePath() { return DbPath(); }

}  // namespace registry
