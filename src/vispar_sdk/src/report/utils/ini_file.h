#pragma once
// Private-profile (INI) files with the rules of the Windows profile functions the SDK was written
// against: section and key names match without regard to ASCII case, names and values are read
// with surrounding blanks removed (and one pair of enclosing quotes), the first match wins, a
// missing key gives the caller's default, and a value is cut to the caller's buffer size.
// Every write replaces the whole file through a temporary file in the same folder and a rename, so
// a reader never sees a partly written file.
//
// File names are Windows-form path texts; they become host paths through sysroot::ToNative.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The lines of one profile file. Lines that are not touched by a change are written back as read.
class IniText {
 public:
  static IniText Parse(std::string_view bytes);

  // The value of key in section, blanks and one pair of enclosing quotes removed; nullopt when the
  // section or the key is absent. Keys before the first section belong to no section.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

  // Sets key=value in the first section of that name; a missing key is added after the section's
  // last entry, a missing section at the end of the text.
  void Set(std::string_view section, std::string_view key, std::string_view value);

  // The text with CRLF line ends (the last line included).
  std::string Serialize() const;

 private:
  enum class Kind { kOther, kSection, kEntry };
  struct Line {
    Kind kind = Kind::kOther;
    std::string text;  // the raw line without its line end
    std::string name;  // section name or key, trimmed
  };
  std::vector<Line> lines_;
  bool bom_ = false;
};

// Reading, as GetPrivateProfileStringA: the value, or def (trailing blanks removed) when absent;
// at most size - 1 bytes (size 0 gives ""). A file that cannot be read counts as empty.
std::string GetPrivateProfileStringA(std::string_view section, std::string_view key,
                                     std::string_view def, size_t size, std::string_view file);
// The same on UTF-16 texts; size counts UTF-16 units.
std::u16string GetPrivateProfileStringW(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view def, size_t size,
                                        std::u16string_view file);

// As GetPrivateProfileIntA: def when the key is absent; otherwise the leading decimal number of the
// value (a "0x" prefix reads hexadecimal), 0 when it starts with no digit, as an unsigned 32-bit
// value (a negative number wraps).
uint32_t GetPrivateProfileIntA(std::string_view section, std::string_view key, int32_t def,
                               std::string_view file);
// The same rule applied to an already parsed text.
uint32_t ProfileInt(const IniText& ini, std::string_view section, std::string_view key,
                    int32_t def);
// GetPrivateProfileStringA's rule applied to an already parsed text.
std::string ProfileString(const IniText& ini, std::string_view section, std::string_view key,
                          std::string_view def, size_t size);

// As WritePrivateProfileStringA: sets key=value, creating the file (not its folder) when missing.
// Names and values that would change the file's structure (a line break anywhere, "=" in a key,
// "]" in a section name, empty names) are refused with false.
bool WritePrivateProfileStringA(std::string_view section, std::string_view key,
                                std::string_view value, std::string_view file);
bool WritePrivateProfileStringW(std::u16string_view section, std::u16string_view key,
                                std::u16string_view value, std::u16string_view file);

struct IniEntry {
  std::string section;
  std::string key;
  std::string value;
};
// How far a rewrite is flushed: to the disk (the file before the rename, the folder after it), or
// only to the page cache (the rename alone, which a killed process cannot undo).
enum class Flush { kToDisk, kToCache };

// Several values of one file in a single rewrite; false (and the file unchanged) when one entry is
// refused or the file cannot be replaced.
bool WritePrivateProfileStrings(std::string_view file, const std::vector<IniEntry>& entries,
                                Flush flush = Flush::kToDisk);

// Replaces the host file with bytes: a new file (0600) next to it, flushed (fsync, with
// kToDisk), then rename(2), then the folder flushed (kToDisk). False when any step fails; when a
// step before the rename fails, the old file stays as it was.
bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, Flush flush = Flush::kToDisk);

// The process-wide cache of profile values: file, section, key -> value (UTF-16), guarded by one
// lock. A value is read from its file once per process and written back after every change.
class IniCache {
 public:
  static IniCache& Instance();

  // One step of a counter, under the cache's lock: the cached value, or the file's (default "0",
  // read into a buffer of 259 units), read as a signed 64-bit decimal number (0 when it is not
  // one), plus 1; stored in the cache and written to the file (Flush::kToCache). Returns the new value.
  int64_t Increment(std::u16string_view file, std::u16string_view section,
                    std::u16string_view key);

 private:
  IniCache() = default;
  // Writes every cached value of every file (one rewrite per file). Failures are ignored.
  void FlushLocked();

  std::mutex mu_;
  std::map<std::u16string, std::map<std::u16string, std::map<std::u16string, std::u16string>>>
      values_;
};

}  // namespace utils
