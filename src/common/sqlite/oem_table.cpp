/*
 * Caches the component list of each channel as a JSON text in the configs table, and records in a
 * registry bit mask which known channels have been marked. Loading and saving share one key format
 * and treat the cache as optional: a missing or unreadable row is simply no list. The counter is
 * separate from the database and is touched at most once per process.
 */
#include "common/sqlite/oem_table.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "platform/sysroot/sysroot.h"

namespace oem {

OemTable::OemTable() {
  Open(sysroot::Join(PathsConfig::Instance().DbDir(), kOemTableFileName), kConfigsCreateStatement);
}

std::string OemTable::ClientUpdateInfoKey(uint64_t channel_id) {
  // Channel 2000 gives "oem.channel.client_update_info.2000".
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

std::optional<ClientUpdateInfo> OemTable::LoadClientUpdateInfo(uint64_t channel_id) const {
  auto row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  try {
    return ParseClientUpdateInfo(nlohmann::json::parse(row->value));
  } catch (...) {
    return std::nullopt;
  }
}

void OemTable::SaveClientUpdateInfo(uint64_t channel_id, const ClientUpdateInfo& info) {
  std::string text;
  try {
    text = nlohmann::json(info).dump();
  } catch (...) {
    return;  // a text that is not valid UTF-8 cannot be written as JSON
  }
  // The list goes into the value column, and the result of Set is dropped.
  Set({ClientUpdateInfoKey(channel_id), text, false, std::string()});
}

}  // namespace oem

OemChannelBits& GetOemChannelBits() {
  // Leaked: the install thread may still mark while static destruction runs.
  static auto* bits = new OemChannelBits{{{"pdr", 1}, {"vmt", 2}, {"brelt", 4}, {"nubigame", 8}}};
  return *bits;
}

void MarkOemCounter(std::string_view channel_name) {
  OemChannelBits& channels = GetOemChannelBits();
  // The exchange lets exactly one caller through, even when threads race. It comes before the name
  // look-up, so an unknown name uses up the one chance as well.
  if (channels.marked.exchange(true)) return;
  const auto it = channels.bits.find(channel_name);
  if (it == channels.bits.end()) return;
  const std::u16string key = PathsConfig::Instance().RegKey(ComponentType::kOther);
  const uint64_t old_value = utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"OemCounter").value_or(0);
  // Adds a bit and keeps the others: an old value of 1 and "brelt" (4) give 5.
  const uint64_t new_value = old_value | it->second;
  if (new_value == old_value) return;
  utils::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", new_value);
}
