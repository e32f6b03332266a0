#pragma once
// The component list of the channel (the reply of the component-list endpoint, also kept in the
// OEM table's cache), its JSON conversions, and the request that fetches it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "impl/env_info.h"

namespace data {

// One downloadable component: a 7z package.
struct Component {
  uint64_t size = 0;  // package size in bytes
  int32_t type = 0;   // ComponentType
  std::string name;   // the package is stored as name + ".7z"
  std::string url;
  std::string md5;    // hexadecimal, compared case-insensitively
  std::string version;
};

// Every key is required. "size" and "type" accept any JSON number (truncated toward zero; out of
// range is a type error). "name" must be one path segment: it becomes a file name.
void from_json(const nlohmann::json& j, Component& c);
void to_json(nlohmann::json& j, const Component& c);

}  // namespace data

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<data::Component> components;  // in reply order
};

// Reads "version" (string), "exp_id" when the key is present (then a string) and "components"
// (array). A missing key or a wrong type raises the JSON library's error.
ClientUpdateInfo ParseClientUpdateInfo(const nlohmann::json& j);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
// Writes "exp_id" only when set.
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

// The body of the component-list request.
struct ClientUpdateRequest {
  std::string guid;             // the reporting device id
  int32_t scene = 2;
  uint32_t supply_channel = 0;  // low 32 bits of the channel id
  int32_t oem_type = 0;
  EnvInfo env_info;
};
void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

// Asks the API for the channel's component list: libcurl first, the WinHTTP requester when that
// fails. Empty on failure, with GlobalConfig's error_code 1 (no usable answer; the detail codes
// hold the HTTP and transport codes of both attempts) or 6 (the answer is unusable).
std::optional<ClientUpdateInfo> RequestClientUpdateInfo();
