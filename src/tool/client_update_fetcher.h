#pragma once
// The component list of the channel (the reply of the component-list endpoint, also kept in the
// OEM table's cache) and its JSON conversions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
