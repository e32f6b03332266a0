#include "tool/client_update_fetcher.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utils/json.h"

namespace {

// A component's name becomes a file and folder name, so it must stay one segment.
bool IsSinglePathSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

namespace data {

void from_json(const nlohmann::json& j, Component& c) {
  Component out;
  out.size = utils::JsonToInteger<uint64_t>(j.at("size"));
  out.type = utils::JsonToInteger<int32_t>(j.at("type"));
  j.at("name").get_to(out.name);
  j.at("url").get_to(out.url);
  j.at("md5").get_to(out.md5);
  j.at("version").get_to(out.version);
  if (!IsSinglePathSegment(out.name)) {
    const auto& name = j.at("name");
    throw nlohmann::json::type_error::create(302, "component name is not a single path segment: " + name.dump(),
                                             &name);
  }
  c = std::move(out);
}

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size}, {"type", c.type}, {"name", c.name},
                     {"url", c.url},   {"md5", c.md5},   {"version", c.version}};
}

}  // namespace data

ClientUpdateInfo ParseClientUpdateInfo(const nlohmann::json& j) {
  ClientUpdateInfo info;
  j.at("version").get_to(info.version);
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const auto& components = j.at("components");
  if (!components.is_array()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be array, but is ") + components.type_name(), &components);
  }
  info.components.reserve(components.size());
  for (const auto& c : components) info.components.push_back(c.get<data::Component>());
  return info;
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) { info = ParseClientUpdateInfo(j); }

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}
