/*
 * Gathers what support needs from this machine and turns it into a feedback page URL, a clipboard
 * text and an error-code text, and asks the API which support group to show. The group query
 * starts from configured defaults and replaces them with values from the reply once these have
 * passed their checks, so its caller gets a filled structure after a failed request too. Host
 * names and defaults come from the sysroot settings, error codes from the global configuration.
 * The link check also guards links opened elsewhere in the installer. Failures of the clipboard,
 * the request or the reply's JSON end here and are not passed on.
 */
#include "tool/feedback.h"

#include <curl/curl.h>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/feedback/diagnosis.h"
#include "common/http/http_functions.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/process.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "env/machine_probes.h"
#include "env/system_info.h"
#include "global_config.h"
#include "platform/clipboard/clipboard.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/vispar_client.h"

namespace feedback {

namespace {

// The debug mode of the paths configuration decides which of the two host settings is used.
std::string ApiHost() {
  return sysroot::Setting(PathsConfig::Instance().IsApiDebugMode() ? "api_test_host" : "api_host");
}

// The value of "nubi_number": an unsigned integer, or a non-negative floating value truncated.
uint64_t GroupNumber(const nlohmann::json& v) {
  // Tested before the general integer case, which is also true for unsigned values: a number above
  // the int64_t maximum would not survive the signed read below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    // A negative integer leaves the chain here and reaches the throw at the end.
    if (i >= 0) return static_cast<uint64_t>(i);
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is 2^64, the first double that no longer fits; converting it or anything
    // larger would be undefined. NaN fails both comparisons. 12345.9 gives 12345.
    if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  }
  // Thrown as a JSON exception so that the handler in FetchNubiGroupCfg catches it together with
  // parse errors and missing keys.
  throw nlohmann::json::type_error::create(302, "nubi_number is not an unsigned number: " + v.dump(), &v);
}

}  // namespace

// ---- Support functions --------------------------------------------------------------------------

NubiGroupCfg DefaultNubiGroupCfg() { return {sysroot::Setting("nubi_group_number"), sysroot::Setting("nubi_group_link")}; }

bool IsWebUrl(std::string_view url) {
  size_t rest = 0;
  // rest is the index just behind the scheme, where the host must begin. The match is
  // case-sensitive and only at the start of the text.
  if (url.rfind("https://", 0) == 0) rest = 8;
  else if (url.rfind("http://", 0) == 0) rest = 7;
  else return false;
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;  // no host
  // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and count as control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string FormatErrorCodes() {
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", g_config->error_code.load(), g_config->detail_code_0.load(),
                     g_config->detail_code_1.load(), g_config->detail_code_2.load(), g_config->detail_code_3.load());
}

void CopyDiagnosisInfo(const std::string& remote_path, const std::string& errors) {
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                                       static_cast<uint32_t>(PathsConfig::Instance().ChannelId()), errors);
  try {
    const clipboard::Result r = clipboard::SetText(text);
    switch (r.status) {
      case clipboard::Status::kOk:
        return;
      case clipboard::Status::kNoDisplay:
        KLOG("no display: the diagnosis details are not put on the clipboard");
        return;
      case clipboard::Status::kNotStarted:
        // This throw and the next only reach the handler at the end of this function; the caller
        // sees no exception.
        throw utils::ClipboardException("OpenClipboard fail", r.error);
      case clipboard::Status::kFailed:
        throw utils::ClipboardException("SetClipboardData fail", r.error);
    }
  } catch (const utils::ClipboardException&) {
    // Another program holding the clipboard is no failure the user needs to hear about.
  }
}

std::string BuildFeedbackUrl(const std::string& device_id, const std::string& product_key, const std::string& custom,
                             const std::string& extra, const std::string& version) {
  // Only the last four characters of the device id are shown: "ab12cd34" ends the nickname with
  // "cd34". A shorter id is used whole, which also keeps the substr start from wrapping below
  // zero.
  const std::string nickname = "隐士" + (device_id.size() < 4 ? device_id : device_id.substr(device_id.size() - 4));
  // The quotation marks are part of the value and are encoded with it.
  const std::string avatar =
      "\"https://" + sysroot::Setting("feedback_static_host") + "/static/desktop/img/products/def-product-logo.png\"";
  int32_t vendor = 0;
  std::string cpu;
  env::GetCpuInfo(vendor, cpu);
  std::string displays;
  for (const std::string& d : env::DisplayDeviceDescriptions()) {
    if (!displays.empty()) displays += ';';
    displays += d;
  }
  uint64_t memory_gib = 0;
  // Shifting by 30 gives whole GiB, rounded down: 17,000,000,000 bytes become 15. Without a probe
  // result the field stays 0.
  if (auto m = probe::Memory()) memory_gib = m->total_bytes >> 30;
  const std::string client_info = fmt::format("{}|{}|{}", cpu, displays, memory_gib);
  PathsConfig& paths = PathsConfig::Instance();
  const std::string client_version =
      !version.empty() ? version
                       : fmt::format("{}|{}|{}", utils::WideToUtf8(paths.Version()),
                                     utils::WideToUtf8(paths.ComponentVersion(ComponentType::kStore)), "Zanthem");
  const std::string os_version = "windows|" + env::GetOsVersion();
  // Empty parts become the word null so that the number of fields between the bars stays the same:
  // product key "p" with nothing else gives "p|null|null|null|null|0".
  auto or_null = [](const std::string& v) { return v.empty() ? std::string("null") : v; };
  const std::string custom_info =
      fmt::format("{}|{}|{}|null|null|0", or_null(product_key), or_null(custom), or_null(extra));

  // Values from the machine (processor and card names) may hold '&', '#' or '+': each value is
  // percent-encoded so that none can cut or forge a key.
  const std::pair<const char*, const std::string*> query[] = {
      {"nickname", &nickname},           {"avatar", &avatar},         {"openid", &device_id},
      {"clientInfo", &client_info},      {"clientVersion", &client_version}, {"osVersion", &os_version},
      {"customInfo", &custom_info},
  };
  std::string url = "https://" + sysroot::Setting("feedback_host") + "/product/" + sysroot::Setting("feedback_product") + "?";
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) url += '&';
    first = false;
    url += key;
    url += '=';
    url += utils::UrlEncode(*value);
  }
  return url;
}

std::string BuildFeedbackCfgRequest(const std::string& scene, int32_t error_code) {
  nlohmann::json j;
  j["condition"]["bid"] = "zizaradazuz";
  // The code travels as a decimal string in a one-element array: 5 becomes ["5"].
  j["condition"]["listS"]["error_code"]["repStr"] = nlohmann::json::array({std::to_string(error_code)});
  j["condition"]["listS"]["scene"]["repStr"] = nlohmann::json::array({scene.empty() ? std::string("unkown") : scene});
  j["reqHead"]["cmd"] = "RecallBbsFeedbackCfg";
  j["reqHead"]["requestId"] = utils::NewGuid();
  // Invalid UTF-8 in the scene is replaced; the default handler would throw out of this function
  // instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

NubiGroupCfg FetchNubiGroupCfg() {
  NubiGroupCfg cfg = DefaultNubiGroupCfg();
  const std::string url = "https://" + ApiHost() + "/pcpdropen/vevid_recall";
  const std::string body = BuildFeedbackCfgRequest("installer", g_config->error_code.load());
  curl_slist* headers = nullptr;
  for (const std::string& line : {std::string("Content-Type: application/json"),
                                  "Content-Length: " + std::to_string(body.size()),
                                  std::string("Ual-Access-Businessid: pdrpcclient")}) {
    // A failed append returns null and leaves the old list intact, so headers must keep the old
    // head until the result is checked; otherwise the list could not be freed. curl copies the
    // string, so the temporary lines may go away.
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) {
      curl_slist_free_all(headers);
      KLOG("curl request fail, error_code: {}, http_code: {}", static_cast<int>(CURLE_OUT_OF_MEMORY), 0);
      return cfg;
    }
    headers = next;
  }
  const HttpResult r = CurlPostWithHeaders(url, body, headers);
  // Freed as soon as the request has returned, so none of the exits below has to do it.
  curl_slist_free_all(headers);
  if (r.http_code > 399 || r.error_code != 0 || r.body.empty()) {
    KLOG("curl request fail, error_code: {}, http_code: {}", r.error_code, r.http_code);
    return cfg;
  }
  try {
    const nlohmann::json reply = nlohmann::json::parse(r.body);
    // The content field is a string that itself holds JSON, hence the second parse. A missing key
    // or an empty array makes at() throw, and the handler below then returns what cfg holds so
    // far.
    const std::string content = reply.at("queue").at(0).at("items").at(0).at("fieldS").at("content").get<std::string>();
    const nlohmann::json list = nlohmann::json::parse(content);
    if (!list.is_array()) throw nlohmann::json::type_error::create(302, "content is not an array", &list);
    const nlohmann::json& group = list.at(0);
    // Stored before the link is read: a reply with a good number but no link gives the new number
    // with the default link.
    cfg.number = std::to_string(GroupNumber(group.at("nubi_number")));
    const std::string link = group.at("nubi_group_link").get<std::string>();
    if (IsWebUrl(link)) {
      cfg.link = link;
    } else {
      KLOG("support group link is not http or https, default kept: {}", link.substr(0, 4096));
    }
  } catch (const nlohmann::json::exception& e) {
    KLOG("json parse fail, message: {}", e.what());
  }
  return cfg;
}

}  // namespace feedback
