/*
 * Looks up an app's display details by package name, first in a process-wide map, then with a POST
 * to the API host. GetAppDetail parses the reply through from_json and adds the result to the map.
 * The map's mutex is held for the lookup and again for the insert but not during the request, so a
 * slow reply does not hold up callers whose package is already there.
 */
#include "common/app_detail.h"

#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/http/http_functions.h"
#include "impl/env_info.h"
#include "platform/sysroot/sysroot.h"

namespace {

constexpr const char* kAppDetailPath = "/pc_pdr_client/vevid_get_app_detail";

// Only added to, never destroyed (window threads may ask during exit).
struct AppDetailCache {
  std::mutex mu;
  std::unordered_map<std::string, AppDetail> entries;
};
AppDetailCache& Cache() {
  static auto* cache = new AppDetailCache;
  return *cache;
}

}  // namespace

// Fills a local first, so an exception leaves detail unchanged. A "developer" that is present but
// null still throws, since null is not a string.
void from_json(const nlohmann::json& j, AppDetail& detail) {
  AppDetail out;
  j.at("pkg_name").get_to(out.pkg_name);
  j.at("app_name").get_to(out.app_name);
  j.at("icon").get_to(out.icon);
  j.at("downloader_icon").get_to(out.downloader_icon);
  if (j.contains("developer")) out.developer = j.at("developer").get<std::string>();
  detail = std::move(out);
}

std::optional<AppDetail> GetAppDetail(const std::string& pkg_name) {
  AppDetailCache& cache = Cache();
  {
    std::lock_guard<std::mutex> lk(cache.mu);
    auto it = cache.entries.find(pkg_name);
    if (it != cache.entries.end()) return it->second;
  }

  const nlohmann::json request{{"pkg_name", pkg_name}, {"env_info", GetEnvInfo()}};
  // With the default handler dump throws on invalid UTF-8, and this call is outside the try below;
  // replace substitutes the bad bytes instead.
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const HttpResult result = CurlPost("https://" + sysroot::Setting("api_host") + kAppDetailPath, body);
  if (!IsHttpPostSuccess(result)) return std::nullopt;

  AppDetail detail;
  try {
    // The entry is picked by the requested name; the pkg_name inside it is not compared.
    detail = nlohmann::json::parse(result.body).at("data").at("apps").at(pkg_name).get<AppDetail>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lk(cache.mu);
  // Two callers may have asked at once; the first answer kept stays.
  return cache.entries.emplace(pkg_name, std::move(detail)).first->second;
}
