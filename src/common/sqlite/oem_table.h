#pragma once
// The per-channel cache of the component list ("OTable.db", table "configs") and the OEM counter.
#include <atomic>
#include <cstdint>
#include <functional>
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

  // "oem.channel.client_update_info.{}" with the channel id in decimal: the key of the cache row,
  // also used to delete it.
  static std::string ClientUpdateInfoKey(uint64_t channel_id);

  // The cached list; nothing when there is no row or its value is not a readable list.
  std::optional<ClientUpdateInfo> LoadClientUpdateInfo(uint64_t channel_id) const;
  // Writes the list as compact JSON (encrypt 0, empty json_data); reports nothing.
  void SaveClientUpdateInfo(uint64_t channel_id, const ClientUpdateInfo& info);
};

}  // namespace oem

// Which partner channels have installed the product on this machine: bits of the REG_QWORD
// "OemCounter" under the product key in HKEY_LOCAL_MACHINE. Process-wide, built on first use.
struct OemChannelBits {
  std::map<std::string, uint64_t, std::less<>> bits;
  std::atomic<bool> marked{false};  // set by the first MarkOemCounter call of the process
};
OemChannelBits& GetOemChannelBits();

// ORs the channel's bit into "OemCounter". Only the first call of a process can change it,
// whatever its name; an unknown name changes nothing; a failed write is ignored.
void MarkOemCounter(std::string_view channel_name);
