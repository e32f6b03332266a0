/*
 * Asks the API for the channel's component list and turns the reply into a ClientUpdateInfo.
 * RequestClientUpdateInfo builds the body, posts it by one transport and then by the other, checks
 * the reply's code, and parses its data through the JSON conversions above it. Those conversions
 * report bad input by throwing the JSON library's errors, which the request function catches and
 * turns into codes in the shared g_config. That object must therefore exist before the call.
 */
#include "tool/client_update_fetcher.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http/http_functions.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/json.h"
#include "global_config.h"
#include "platform/sysroot/sysroot.h"

namespace {

// A component's name becomes a file and folder name, so it must stay one segment.
bool IsSinglePathSegment(std::string_view name) {
  // The explicit length of 3 makes the NUL character part of the searched set; a plain literal
  // would end before it. "store" passes, while "a/b", ".." and an empty name do not.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

namespace data {

void from_json(const nlohmann::json& j, Component& c) {
  // Everything is read into a local and moved over at the end, so a throw halfway leaves the
  // caller's component unchanged.
  Component out;
  out.size = utils::JsonToInteger<uint64_t>(j.at("size"));
  out.type = utils::JsonToInteger<int32_t>(j.at("type"));
  j.at("name").get_to(out.name);
  j.at("url").get_to(out.url);
  j.at("md5").get_to(out.md5);
  j.at("version").get_to(out.version);
  if (!IsSinglePathSegment(out.name)) {
    const auto& name = j.at("name");
    // Uses the library's own error type, so callers need just one catch for malformed JSON and for
    // a refused name.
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
  // Only a missing key leaves exp_id unset; a key that is present with null is not a string and
  // throws.
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const auto& components = j.at("components");
  // Checked explicitly because the loop below would also walk an object's values, and would take
  // null for an empty list.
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

void to_json(nlohmann::json& j, const ClientUpdateRequest& request) {
  j = nlohmann::json{{"guid", request.guid},
                     {"scene", request.scene},
                     {"supply_channel", request.supply_channel},
                     {"oem_type", request.oem_type},
                     {"env_info", request.env_info}};
}

namespace {

constexpr const char* kClientUpdatePath = "/v3/vevid_client_update";

std::string ClientUpdateUrl() {
  const std::string test_host = sysroot::Setting("api_test_host");
  // The test host needs both debug mode and a non-empty setting; if either is missing, the request
  // goes to the regular host.
  const bool use_test = PathsConfig::Instance().IsApiDebugMode() && !test_host.empty();
  return "https://" + (use_test ? test_host : sysroot::Setting("api_host")) + kClientUpdatePath;
}

// "code" must be a JSON number equal to 0, whatever its kind.
bool IsZeroCode(const nlohmann::json& code) {
  // Each number kind is compared in its own type, so 0 and 0.0 both pass. The text "0", true and
  // null are not numbers and fail.
  if (code.is_number_unsigned()) return code.get<uint64_t>() == 0;
  if (code.is_number_integer()) return code.get<int64_t>() == 0;
  if (code.is_number_float()) return code.get<double>() == 0.0;
  return false;
}

}  // namespace

std::optional<ClientUpdateInfo> RequestClientUpdateInfo() {
  GlobalConfig& config = *g_config;
  ClientUpdateRequest request;
  request.guid = ReportingDeviceId();
  request.scene = 2;
  // Without a channel id, 0 is sent. An id of 0x100000005 is cut to 5.
  request.supply_channel = static_cast<uint32_t>(config.channel_id.value_or(0) & 0xFFFFFFFFu);
  request.oem_type = 0;
  request.env_info = GetEnvInfo();

  const std::string url = ClientUpdateUrl();
  // Probe texts (processor, graphics) are not guaranteed UTF-8; a bad byte must not stop the request.
  const std::string body =
      nlohmann::json(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  HttpResult result = CurlPost(url, body);
  if (!IsHttpPostSuccess(result)) {
    // The first attempt's codes are saved before result is overwritten by the second, so a double
    // failure keeps both pairs.
    config.error_code = 1;
    config.detail_code_0 = result.http_code;
    config.detail_code_1 = result.error_code;
    KLOG("curl post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
    result = WinHttpPost(url, body, "");
    if (!IsHttpPostSuccess(result)) {
      config.detail_code_2 = result.http_code;
      config.detail_code_3 = result.error_code;
      KLOG("winhttp post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
      return std::nullopt;
    }
    // The second transport succeeded, so the traces of the first failure are cleared and the
    // caller does not see an error.
    config.error_code = 0;
    config.detail_code_0 = 0;
    config.detail_code_1 = 0;
  }

  nlohmann::json reply;
  bool code_ok = false;
  try {
    reply = nlohmann::json::parse(result.body);
    // at() on a reply that is not an object raises the library's error; a missing key is null.
    if (!reply.is_object()) (void)reply.at("code");
    auto it = reply.find("code");
    code_ok = it != reply.end() && IsZeroCode(*it);
  } catch (const nlohmann::json::exception& e) {
    KLOG("json parse fail, {}", e.what());
    config.error_code = 6;
    return std::nullopt;
  }
  // A missing code and a non-zero one end alike, with error 6.
  if (!code_ok) {
    config.error_code = 6;
    return std::nullopt;
  }

  ClientUpdateInfo info;
  try {
    // A reply without "data" makes at() throw as well, so it ends in the same catch as a malformed
    // component.
    info = ParseClientUpdateInfo(reply.at("data"));
  } catch (const nlohmann::json::exception& e) {
    KLOG("json parse fail, {}", e.what());
    config.error_code = 6;
    return std::nullopt;
  }
  // A well-formed reply with no components leaves nothing to install and counts as unusable.
  if (info.components.empty()) {
    config.error_code = 6;
    return std::nullopt;
  }
  return info;
}
