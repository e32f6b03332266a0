#pragma once
// IPC packets between the processes of the product family: the peer kinds (whose names are the
// channel names), the packet and its wire text, sending one packet, and the wire reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ipc {

// The peer kinds. A received packet may carry any 32-bit value; values outside the table are
// named "UNKNOWN".
enum class ClientType : int32_t {
  Unknown = 0,
  AppStore = 10001,
  Emulator = 10002,
  Service = 10003,
  Update = 10004,
  Uninstall = 10005,
  Assistant = 10006,
  Reserved = 10007,  // listed, but named "UNKNOWN"
  Installer = 10008,
  Launcher = 10009,
  VirtualFileSystem = 10010,
  InstallerDownloader = 10011,
  DudivIzu = 20001,
  VevidAssistant = 20002,
  RiridozazSdk = 30001,
  WelkAppstore = 40001,
  VmtSdk = 50001,
  BreltSdk = 60001,
  Netbar = 70001,
};

// Channel name of the peer that listens for a kind ("UNKNOWN" for values outside the table).
const std::string& ClientTypeName(ClientType type);

// One message. Optional fields are written only when they hold a value.
struct IpcPacket {
  ClientType from = ClientType::Unknown;
  ClientType to = ClientType::Unknown;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;              // the sender runs elevated
  std::optional<bool> handle_self_ipc;  // deliver also to the sending process
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  std::optional<uint64_t> to_process_id;     // 0: any process of the target kind
  std::optional<std::string> response_channel;  // set on query packets only

  // An empty packet (the reader starts from one).
  IpcPacket() = default;
  // A packet from this process: own kind, elevation, a new unique id and the process id.
  IpcPacket(ClientType to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);

  // The wire text without its NUL: compact JSON, keys in ascending byte order, UTF-8 unescaped.
  // Throws nlohmann::json::exception when a text in it is not valid UTF-8.
  std::string Dump() const;
};

using IpcPacketPtr = std::shared_ptr<IpcPacket>;

// The packet in a received message (its text ends at the first NUL); nullopt when the text is
// not JSON or a required key is missing or any known key has the wrong type or range.
std::optional<IpcPacket> ReadPacket(std::string_view message);

// The JSON value of a received text up to its first NUL; nullopt when it is not JSON or nests
// deeper than kMaxJsonDepth (a deeper value could exhaust the stack of whoever copies it).
inline constexpr int kMaxJsonDepth = 128;
std::optional<nlohmann::json> ParseWireJson(std::string_view message);

// An integer field of the wire form: any JSON number, a fraction cut toward zero; false for other
// types and for values outside the member's range.
bool ReadWireInt(const nlohmann::json& v, int32_t* out);
bool ReadWireInt(const nlohmann::json& v, uint64_t* out);

// Sends one packet on the channel of its `to` kind, in the Global namespace when `global` is set,
// else in Local. False when the IPC layer is stopping, nobody listens there, or the packet cannot
// be written.
bool SendPacket(const IpcPacket& packet, bool global);
bool SendPacket(const IpcPacketPtr& packet, bool global);

// Whether this process runs elevated, evaluated once per process (and again for a new system
// root, which only tests make).
bool ProcessElevated();

uint64_t CurrentProcessId();

}  // namespace ipc
