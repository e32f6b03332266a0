/*
 * Stores and reads rows of the configs table, enciphering json_data on the way in and deciphering
 * it on the way out when the row asks for it. Set and Delete hold the file's writer lock, while
 * Get reads without it and hands the row to ReadRow. The cipher key comes from one replaceable
 * process-wide source, asked anew for each enciphered row. Exceptions from the database end in
 * false, nothing or silence.
 */
#include "common/sqlite/config_table.h"

#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/utils/codec.h"
#include "vispar_sdk/src/report/vispar_client.h"

namespace config_table {

namespace {

// The rows are enciphered with the reporting device id unless a test names another key.
struct KeySource {
  std::mutex mutex;
  std::function<std::string()> source = [] { return VisparClient::VisparDeviceId(); };
};

KeySource& Keys() {
  static auto* keys = new KeySource;  // leaked: callable from any thread until exit
  return *keys;
}

// The source is copied under the lock but called outside it, so a slow source blocks nobody and
// may itself call SetCipherKeySource.
std::string CipherKey() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(Keys().mutex);
    source = Keys().source;
  }
  return source ? source() : std::string();
}

}  // namespace

void SetCipherKeySource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(Keys().mutex);
  Keys().source = std::move(source);
}

bool ConfigTable::Set(const ConfigRow& row) {
  if (!db_) return false;
  try {
    std::string json_data = row.json_data;
    if (row.encrypt) {
      const std::string key = CipherKey();
      // Refuses the row rather than storing its json_data in the clear.
      if (key.empty()) return false;
      json_data = utils::EncryptToBase64(key, row.json_data);
    }
    // Taken after enciphering, so the key source never runs under it, and declared before the
    // statement, so the statement is finalised before the lock is released.
    const auto lock = LockWriters();
    // REPLACE finds the old row through the unique constraint on key. The value column is stored
    // as given, even when encrypt is set.
    SQLite::Statement st(*db_, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    st.bind(1, row.key);
    st.bind(2, row.value);
    st.bind(3, row.encrypt ? 1 : 0);
    st.bind(4, json_data);
    st.exec();
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<ConfigRow> ConfigTable::Get(std::string_view key) const {
  if (!db_ || key.empty()) return std::nullopt;
  try {
    SQLite::Statement st(*db_, "SELECT * FROM configs where key=?");
    st.bind(1, std::string(key));
    if (!st.executeStep()) return std::nullopt;
    return ReadRow(st);
  } catch (...) {
    return std::nullopt;
  }
}

void ConfigTable::Delete(std::string_view key) {
  if (!db_ || key.empty()) return;
  try {
    const auto lock = LockWriters();
    SQLite::Statement st(*db_, "DELETE FROM configs where key=?");
    st.bind(1, std::string(key));
    st.exec();
  } catch (...) {
  }
}

// Column 0 is the id, so the fields start at 1. A query passed here must keep the column order of
// the create statement, as SELECT * does.
ConfigRow ConfigTable::ReadRow(SQLite::Statement& statement) const {
  ConfigRow row;
  row.key = statement.getColumn(1).getString();
  row.value = statement.getColumn(2).getString();
  row.encrypt = statement.getColumn(3).getInt64() != 0;
  row.json_data = statement.getColumn(4).getString();
  if (row.encrypt) {
    const std::string key = CipherKey();
    row.json_data = key.empty() ? std::string() : utils::DecryptFromBase64(key, row.json_data);
  }
  return row;
}

}  // namespace config_table
