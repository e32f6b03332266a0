#include "common/ipc/ipc_packet.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>

#include "common/ipc/ipc_manager.h"
#include "common/logger.h"
#include "common/utils/process.h"
#include "platform/channel/channel.h"
#include "platform/sysroot/sysroot.h"

namespace ipc {

namespace {

using json = nlohmann::json;

const std::map<int32_t, std::string>& NameTable() {
  // Built once and never destroyed: detached handler threads may name kinds during exit.
  static const auto* table = new std::map<int32_t, std::string>{
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {20001, "DudivIzu"},
      {20002, "VevidAssistant"},
      {30001, "RiridozazSdk"},
      {40001, "WelkAppstore"},
      {50001, "VmtSdk"},
      {60001, "BreltSdk"},
      {70001, "Netbar"},
  };
  return *table;
}

// Integers of the wire form: any JSON number, a fraction cut toward zero; a value outside the
// member's range is a type error, never a wrapped conversion.
template <typename T>
bool ReadInt(const json& v, T* out) {
  using Lim = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(Lim::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0 && std::is_unsigned_v<T>) return false;
    if (i < 0 ? i < static_cast<int64_t>(Lim::min()) : static_cast<uint64_t>(i) > static_cast<uint64_t>(Lim::max()))
      return false;
    *out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Bounds as doubles: min is exact, max + 1 is an exact power of two.
    const double lo = static_cast<double>(Lim::min());
    const double hi = std::ldexp(1.0, Lim::digits);
    if (!(d >= lo && d < hi)) return false;
    *out = static_cast<T>(d);
    return true;
  }
  return false;
}

// Deepest nesting of arrays and objects in a JSON text, counted without parsing (strings are
// skipped). Stops counting once past the limit.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

bool ReadWireInt(const nlohmann::json& v, int32_t* out) { return ReadInt(v, out); }
bool ReadWireInt(const nlohmann::json& v, uint64_t* out) { return ReadInt(v, out); }

const std::string& ClientTypeName(ClientType type) {
  const auto& table = NameTable();
  auto it = table.find(static_cast<int32_t>(type));
  return it != table.end() ? it->second : table.at(0);
}

bool ProcessElevated() {
  // Once per process; a new system root (tests only) asks again. The lock is never destroyed:
  // handler threads may build packets while the process exits.
  static auto* mu = new std::mutex;
  static uint64_t generation = 0;
  static bool known = false;
  static bool elevated = false;
  std::lock_guard<std::mutex> lock(*mu);
  const uint64_t now = sysroot::Generation();
  if (!known || generation != now) {
    elevated = utils::IsElevated();
    generation = now;
    known = true;
  }
  return elevated;
}

uint64_t CurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

IpcPacket::IpcPacket(ClientType to_type, int32_t id, nlohmann::json payload, bool self)
    : from(IpcManager::Instance().own_type()),
      to(to_type),
      msg_id(id),
      data(std::move(payload)),
      uac(ProcessElevated()),
      handle_self_ipc(self),
      unique_id(utils::NewGuid()),
      from_process_id(CurrentProcessId()),
      to_process_id(0) {}

std::string IpcPacket::Dump() const {
  json j = json::object();  // std::map underneath: keys come out sorted
  j["data"] = data;
  j["from"] = static_cast<int32_t>(from);
  j["msg_id"] = msg_id;
  j["to"] = static_cast<int32_t>(to);
  if (uac) j["uac"] = *uac;
  if (handle_self_ipc) j["handle_self_ipc"] = *handle_self_ipc;
  if (unique_id) j["unique_id"] = *unique_id;
  if (from_process_id) j["from_process_id"] = *from_process_id;
  if (to_process_id) j["to_process_id"] = *to_process_id;
  if (response_channel) j["response_channel"] = *response_channel;
  return j.dump();
}

std::optional<json> ParseWireJson(std::string_view message) {
  const size_t nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  if (!NestingWithin(message, kMaxJsonDepth)) return std::nullopt;
  json j = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<IpcPacket> ReadPacket(std::string_view message) {
  auto parsed = ParseWireJson(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& j = *parsed;

  IpcPacket p;
  p.uac = true;
  p.handle_self_ipc = false;
  p.from_process_id = 0;
  p.to_process_id = 0;

  auto data = j.find("data");
  auto from = j.find("from");
  auto msg_id = j.find("msg_id");
  auto to = j.find("to");
  if (data == j.end() || from == j.end() || msg_id == j.end() || to == j.end()) return std::nullopt;
  int32_t from_v = 0, to_v = 0;
  if (!ReadInt(*from, &from_v) || !ReadInt(*to, &to_v) || !ReadInt(*msg_id, &p.msg_id)) return std::nullopt;
  p.from = static_cast<ClientType>(from_v);
  p.to = static_cast<ClientType>(to_v);
  p.data = std::move(*data);

  if (auto it = j.find("uac"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.uac = it->get<bool>();
  }
  if (auto it = j.find("handle_self_ipc"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.handle_self_ipc = it->get<bool>();
  }
  if (auto it = j.find("from_process_id"); it != j.end()) {
    uint64_t v = 0;
    if (!ReadInt(*it, &v)) return std::nullopt;
    p.from_process_id = v;
  }
  if (auto it = j.find("to_process_id"); it != j.end()) {
    uint64_t v = 0;
    if (!ReadInt(*it, &v)) return std::nullopt;
    p.to_process_id = v;
  }
  if (auto it = j.find("unique_id"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    p.unique_id = it->get<std::string>();
  }
  if (auto it = j.find("response_channel"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    p.response_channel = it->get<std::string>();
  }
  return p;
}

bool SendPacket(const IpcPacket& packet, bool global) {
  try {
    if (IpcManager::Instance().stopping()) return false;
    std::string wire = packet.Dump();
    wire.push_back('\0');
    channel::Channel ch;
    const std::string& name = ClientTypeName(packet.to);
    const bool sent =
        ch.Connect(name, global ? channel::Namespace::Global : channel::Namespace::Local, channel::Mode::Sender) &&
        ch.Send(wire, 0);  // the channel disconnects when it goes
    // Nobody listening is normal and stays silent; a channel that another process damaged is not.
    if (!sent && ch.broken()) KLOG("ipc send on channel {} failed: {}", name, ch.error());
    return sent;
  } catch (...) {
    // A text that is not UTF-8, or memory running out: this packet is not sent.
    return false;
  }
}

bool SendPacket(const IpcPacketPtr& packet, bool global) { return packet && SendPacket(*packet, global); }

}  // namespace ipc
