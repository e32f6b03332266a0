#pragma once
// The key/value table "configs" of "OTable.db".
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite/sqlite_database.h"

namespace SQLite {
class Statement;
}

namespace config_table {

struct ConfigRow {
  std::string key;
  std::string value;
  bool encrypt = false;   // json_data is stored enciphered
  std::string json_data;
};

// The key text of the cipher of enciphered rows: the reporting device id, which the program
// computes at run time and hands in here. Without a source (or with an empty key) an enciphered
// row cannot be written and reads with an empty json_data.
void SetCipherKeySource(std::function<std::string()> source);

class ConfigTable : public SqliteDatabase {
 public:
  // Inserts the row, or replaces the row with the same key (which then gets a new id).
  bool Set(const ConfigRow& row);
  std::optional<ConfigRow> Get(std::string_view key) const;
  void Delete(std::string_view key);

  // Reads columns 1 to 4 of a statement positioned on a row; deciphers json_data when the row is
  // enciphered (an undecipherable text gives an empty json_data).
  virtual ConfigRow ReadRow(SQLite::Statement& statement) const;
};

}  // namespace config_table
