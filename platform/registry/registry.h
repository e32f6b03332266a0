#pragma once
// The machine's registry, kept in registry.db (SQLite) in the system root.
//
// Shaped like the Win32 registry calls so that callers read as they would on Windows:
// - hives HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER; HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes;
// - key paths are backslash-separated (a slash is an ordinary character), repeated, leading and
//   trailing backslashes are ignored; key and value names are case-insensitive and keep the case
//   they were created with; a name ends at its first NUL, as a C string would;
// - values are a type and raw bytes (REG_SZ is UTF-16LE with its NUL, as the writer gives it);
// - results are Windows error codes (ERROR_SUCCESS = 0).
//
// Safe for several threads and processes at once: every write is one SQLite transaction in WAL
// mode; a writer waits at most kBusyTimeoutMs for another one.
//
// Test hook: machine.json "registry_fail_writes" lists rooted key paths, e.g.
//   {"registry_fail_writes": ["HKLM\\SOFTWARE\\Zanthem"]}
// Every write to such a key or below it (new key, set or delete value, delete key or tree) then
// fails with ERROR_ACCESS_DENIED; reads and opening existing keys still work.
//
// A registry.db that is corrupt, not a registry, or made by a newer version is never repaired or
// replaced: every call fails with ERROR_BADDB and LastErrorDetail() says why.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace registry {

// A key handle: a predefined hive or a key opened by OpenKey/CreateKey (close with CloseKey).
enum class HKEY : uint64_t {};

inline constexpr HKEY HKEY_CLASSES_ROOT{0x80000000u};
inline constexpr HKEY HKEY_CURRENT_USER{0x80000001u};
inline constexpr HKEY HKEY_LOCAL_MACHINE{0x80000002u};

using Status = uint32_t;

// Windows error codes the registry gives.
inline constexpr Status ERROR_SUCCESS = 0;
inline constexpr Status ERROR_FILE_NOT_FOUND = 2;
inline constexpr Status ERROR_ACCESS_DENIED = 5;
inline constexpr Status ERROR_INVALID_HANDLE = 6;
inline constexpr Status ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr Status ERROR_INVALID_PARAMETER = 87;
inline constexpr Status ERROR_DISK_FULL = 112;
inline constexpr Status ERROR_BUSY = 170;
inline constexpr Status ERROR_NO_MORE_ITEMS = 259;
inline constexpr Status ERROR_BADDB = 1009;
inline constexpr Status ERROR_CANTOPEN = 1011;
inline constexpr Status ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr Status ERROR_KEY_DELETED = 1018;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights of a handle (the 64/32-bit view flags are accepted and ignored: one view).
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Limits (longer input is ERROR_INVALID_PARAMETER).
inline constexpr size_t kMaxKeyNameChars = 255;      // one path segment, UTF-16 units
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxValueNameChars = 16383;  // UTF-16 units
inline constexpr size_t kMaxValueBytes = 16u << 20;
inline constexpr int kBusyTimeoutMs = 5000;

// Opens an existing key below parent (an empty sub_key opens parent itself).
// ERROR_FILE_NOT_FOUND when it does not exist.
Status OpenKey(HKEY parent, std::u16string_view sub_key, uint32_t access, HKEY* out);

// Opens the key, creating it and its missing parents first. *created (optional) tells whether
// the key was new.
Status CreateKey(HKEY parent, std::u16string_view sub_key, uint32_t access, HKEY* out,
                 bool* created = nullptr);

// Closes an opened key; a predefined hive is left as it is. ERROR_INVALID_HANDLE for a handle
// that is not open. Does not change LastErrorDetail().
Status CloseKey(HKEY key);

// Reads a value (an empty name is the key's default value). Each output is optional: type, the
// bytes, and their count (size alone does not read the bytes).
Status QueryValue(HKEY key, std::u16string_view name, uint32_t* type, std::vector<uint8_t>* data,
                  size_t* size = nullptr);

// Writes a value, replacing type and bytes of an existing one (its name keeps its first case).
Status SetValue(HKEY key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data);

Status DeleteValue(HKEY key, std::u16string_view name);

// Deletes a key that has no sub keys (as Windows RegDeleteKey: ERROR_ACCESS_DENIED when it has
// some). A hive root (HKLM, HKCU, or HKEY_CLASSES_ROOT's key) is refused with ERROR_ACCESS_DENIED.
Status DeleteKey(HKEY parent, std::u16string_view sub_key);

// Deletes a key with everything below it in one transaction; with an empty sub_key, deletes the
// values and sub keys of parent and keeps parent. Hive roots are refused (ERROR_ACCESS_DENIED).
Status DeleteTree(HKEY parent, std::u16string_view sub_key);

// Sub keys by index in case-insensitive name order; ERROR_NO_MORE_ITEMS past the end.
Status EnumKey(HKEY key, uint32_t index, std::u16string* name);

// Values by index in the order they were created; ERROR_NO_MORE_ITEMS past the end.
Status EnumValue(HKEY key, uint32_t index, std::u16string* name, uint32_t* type,
                 std::vector<uint8_t>* data);

// All sub key names / all values of a key in one read, in the orders of EnumKey / EnumValue.
struct Value {
  std::u16string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};
Status ListSubKeys(HKEY key, std::vector<std::u16string>* names);
Status ListValues(HKEY key, std::vector<Value>* values);

// The stored path of an opened key below its hive, in the case it was created with
// ("SOFTWARE\\Zanthem"); "" for a hive. For a key opened through HKEY_CLASSES_ROOT, the path
// below that root.
Status KeyPath(HKEY key, std::u16string* path);

// "HKLM\\SOFTWARE\\x", "HKEY_CURRENT_USER\\...", "HKCR\\..." -> hive and sub key.
std::optional<std::pair<HKEY, std::u16string>> ParseRootedPath(std::u16string_view path);
// Whether two key or value names are the same name to the registry (case-insensitive).
bool SameName(std::u16string_view a, std::u16string_view b);
// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT" ("" for other handles).
std::u16string HiveName(HKEY hive);

// Readable text of an error code ("The system cannot find the file specified.").
std::string ErrorText(Status code);
// What went wrong in this thread's last failed call, with the database path where it applies
// ("" after a success).
std::string LastErrorDetail();

// Host path of the database file of the current system root.
std::string DatabasePath();

// UTF-8 <-> UTF-16 for tools. FromUtf8 refuses invalid UTF-8; ToUtf8 writes U+FFFD for an
// unpaired surrogate.
std::optional<std::u16string> FromUtf8(std::string_view s);
std::string ToUtf8(std::u16string_view s);

// Owns an opened key and closes it.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h), open_(true) {}
  ~Key() { reset(); }
  Key(Key&& o) noexcept : h_(o.h_), open_(std::exchange(o.open_, false)) {}
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      open_ = std::exchange(o.open_, false);
    }
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  HKEY get() const { return h_; }
  explicit operator bool() const { return open_; }
  void reset() {
    if (open_) CloseKey(h_);
    open_ = false;
  }

 private:
  HKEY h_{};
  bool open_ = false;
};

// OpenKey / CreateKey into a Key (left empty on failure).
Status OpenKey(HKEY parent, std::u16string_view sub_key, uint32_t access, Key* out);
Status CreateKey(HKEY parent, std::u16string_view sub_key, uint32_t access, Key* out,
                 bool* created = nullptr);

}  // namespace registry

// The hive names as Windows code spells them.
using registry::HKEY;
using registry::HKEY_CLASSES_ROOT;
using registry::HKEY_CURRENT_USER;
using registry::HKEY_LOCAL_MACHINE;
