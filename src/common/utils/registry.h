#pragma once
// utils: registry helpers. Roots are the predefined hives (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,
// HKEY_CLASSES_ROOT); sub keys, value names and texts are UTF-16. Nothing here logs or throws:
// failures come back as the default, an empty optional or false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace utils {

// REG_SZ or REG_EXPAND_SZ text (returned as stored, variables not expanded) up to its first NUL.
// The default when the key or value is missing, of another type, shorter than 2 bytes, of an odd
// size, or not ending with a NUL character.
std::u16string RegReadString(HKEY root, std::u16string_view sub_key, std::u16string_view value_name,
                             std::u16string_view def);

// A REG_QWORD of exactly 8 bytes; nothing when the key or value is missing or of another type or size.
std::optional<uint64_t> RegReadQword(HKEY root, std::u16string_view sub_key, std::u16string_view value_name);

// Opens or creates the key and writes the text up to its first NUL as REG_SZ with its NUL.
// With an empty name and an empty text, only makes sure that the key exists.
bool RegWriteString(HKEY root, std::u16string_view sub_key, std::u16string_view value_name,
                    std::u16string_view text);

// Opens or creates the key and writes the 8 bytes as REG_QWORD.
bool RegWriteQword(HKEY root, std::u16string_view sub_key, std::u16string_view value_name, uint64_t value);

// Deletes the key with all its sub keys; a missing key counts as deleted. A hive root is refused.
bool RegDeleteTree(HKEY root, std::u16string_view sub_key);

// The URL protocol under HKEY_CLASSES_ROOT: six writes, all attempted; true when all worked.
// The open command is the program path in double quotes, a blank and "%1" in double quotes.
bool RegisterUrlProtocol(std::u16string_view scheme, std::u16string_view description,
                         std::u16string_view program_path);

// The uninstall entry HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<product>: five
// REG_SZ values, all attempted; true when all worked. An uninstall command that does not start with
// a double quote is a bare program path and is written in double quotes, so that a path with
// blanks cannot start another program.
bool WriteUninstallEntry(std::u16string_view product, std::u16string_view icon,
                         std::u16string_view display_name, std::u16string_view version,
                         std::u16string_view publisher, std::u16string_view uninstall_command);

// The product key of the per-user records when PathsConfig has not been initialised.
inline constexpr std::u16string_view kDefaultProductKey = u"SOFTWARE\\Zanthem\\Kestrio";

// A per-user flag: a REG_QWORD under <product key>\Mark in HKEY_CURRENT_USER. The product key is
// PathsConfig's (kDefaultProductKey before PathsConfig::Init) unless one is given.
class MarkFlag {
 public:
  explicit MarkFlag(std::u16string value_name);
  MarkFlag(std::u16string value_name, std::u16string_view product_key);
  // The value exists as a REG_QWORD and is not 0.
  bool IsSet() const;
  // Writes the REG_QWORD 1.
  bool Set() const;

  const std::u16string& key() const { return key_; }
  const std::u16string& value_name() const { return value_name_; }

 private:
  std::u16string value_name_;
  std::u16string key_;
};

// A per-user time (milliseconds since 1970-01-01): a REG_QWORD under <product key>\Duration in
// HKEY_CURRENT_USER; with an empty value name there is no key and the time is kept in memory.
// The product key as for MarkFlag.
class DurationRecord {
 public:
  explicit DurationRecord(std::u16string value_name);
  DurationRecord(std::u16string value_name, std::u16string_view product_key);
  // The stored time (0 when missing or of another type), or the in-memory one without a key.
  uint64_t Get() const;
  // The in-memory time, used when the key is empty.
  void set_value(uint64_t ms) { value_ = ms; }

  const std::u16string& key() const { return key_; }
  const std::u16string& value_name() const { return value_name_; }

 private:
  std::u16string value_name_;
  std::u16string key_;
  uint64_t value_ = 0;
};

}  // namespace utils
