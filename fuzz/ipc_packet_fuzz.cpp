// A received IPC message: the packet reader, then the payload readers of the messages the
// installer obeys (app state 50001, install control 50002, the stop-download query), and the
// packet written back out as the wire text.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "impl/install_interface.h"

namespace {

template <class T>
void Read(const nlohmann::json& data) {
  T value;
  try {
    data.get_to(value);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  std::optional<ipc::IpcPacket> packet = ipc::ReadPacket(message);
  if (!packet) return 0;
  Read<InstallerAppInstallState>(packet->data);
  Read<InstallCtrl>(packet->data);
  Read<QueryStopDownload>(packet->data);
  try {
    (void)packet->Dump();
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8: the documented refusal.
  }
  return 0;
}
