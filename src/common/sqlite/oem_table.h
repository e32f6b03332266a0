#pragma once
// The per-channel cache of the component list ("OTable.db", table "configs") and the OEM counter.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite/config_table.h"
#include "tool/client_update_fetcher.h"

namespace oem {

class OemTable : public config_table::ConfigTable {
 public:
  // Opens "OTable.db" in the product's database folder; a failed open leaves the table empty.
  OemTable();
  // The same file in another folder (a Windows-form path).
  explicit OemTable(std::u16string_view db_dir);

  // "oem.channel.client_update_info.{}" with the channel id in decimal: the key of the cache row,
  // also used to delete it.
  static std::string ClientUpdateInfoKey(uint64_t channel_id);

  // The cached list; nothing when there is no row or its value is not a readable list.
  std::optional<ClientUpdateInfo> LoadClientUpdateInfo(uint64_t channel_id) const;
  // Writes the list as compact JSON (encrypt 0, empty json_data); reports nothing.
  void SaveClientUpdateInfo(uint64_t channel_id, const ClientUpdateInfo& info);
};

}  // namespace oem
