#include "common/sqlite/oem_table.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sysroot/sysroot.h"

namespace oem {

OemTable::OemTable(std::u16string_view db_dir) {
  Open(sysroot::Join(db_dir, kOemTableFileName), kConfigsCreateStatement);
}

std::string OemTable::ClientUpdateInfoKey(uint64_t channel_id) {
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
  Set({ClientUpdateInfoKey(channel_id), text, false, std::string()});
}

}  // namespace oem
