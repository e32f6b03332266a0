#include "tool/launch_market.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/logger.h"
#include "common/paths_config.h"
#include "common/utils/cmdline.h"
#include "common/utils/process.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "global_config.h"

namespace {

using json = nlohmann::json;

constexpr char16_t kStoreExe[] = u"KestrioStore.exe";
constexpr int32_t kMsgOpenUrl = 10003;

int Flag(bool b) { return b ? 1 : 0; }

// A missing channel counts as 0, and only the low 32 bits are kept: 0x100000005 becomes 5.
uint32_t ConfiguredChannel() { return static_cast<uint32_t>(g_config->channel_id.value_or(0) & 0xFFFFFFFFu); }

// Starts the store client with the entries as its command line; the result is only logged.
void StartStore(const utils::OptionMap& entries) {
  const std::u16string exe = PathsConfig::Instance().ComponentDir(ComponentType::kStore) + u"\\" + kStoreExe;
  const std::u16string command_line = utils::BuildCommandLine(entries);
  const uint32_t error = utils::ShellExecuteAndWait(exe, command_line, false, u"");
  if (error != 0)
    KLOG("start store fail, path:{}, error:{}", utils::WideToUtf8(exe), error);
}

void StartStoreWithUrl(const std::string& url) {
  // The silent entry goes with every link started this way, whatever the silent parameter inside
  // the link says.
  StartStore({{"from", "1002"}, {"pseudo-protocol", url}, {"silent", ""}});
}

// The compact JSON text of a top-level key of the channel block; "" when there is none.
std::string ChannelBlockValue(const char* key) {
  const std::string& text = g_config->install_source;
  if (text.empty()) return {};
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // treats like a missing key.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end()) return {};
  // This is JSON text, not the bare value: a string keeps its quotation marks, so abc comes back
  // as "abc" with them, and an object comes back as compact JSON.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The text arguments of this and the next two functions go into the link unchanged, so the caller
// must percent-encode whatever could hold '&' or '='; the callers below do so for the report and
// extra information.
void LaunchStoreWindowActive(uint32_t channel, const std::string& report_info, bool silent) {
  StartStoreWithUrl(fmt::format("kestrio://client/windowActive?pdr_downloader_channel_id={}&report_info={}&silent={}",
                                channel, report_info, Flag(silent)));
}

void LaunchStoreInstallApp(uint32_t channel, const std::string& package_name, int32_t game_type,
                           const std::string& apk_channel) {
  StartStoreWithUrl(fmt::format(
      "kestrio://app/installAndNoticeDownloader?pdr_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}&silent=1",
      channel, package_name, game_type, apk_channel));
}

void LaunchStoreAutoAdaptiveEnv(uint32_t channel, const std::string& package_name, int32_t game_type,
                                const std::string& extra_info, const std::string& report_info, bool silent,
                                bool app_pullup) {
  StartStoreWithUrl(fmt::format(
      "kestrio://app/callAppAutoAdaptiveEnv?pdr_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}",
      channel, package_name, game_type, extra_info, report_info, Flag(silent), Flag(app_pullup)));
}

void LaunchMarketWithProtocol(const std::string& url) {
  // A running client gets the link as a message and no second process is started, even if sending
  // fails.
  if (utils::FindProcessId(kStoreExe) != 0) {
    const ipc::IpcPacket packet(ipc::ClientType::AppStore, kMsgOpenUrl, json{{"content", url}}, true);
    // Sent once; a store client that does not listen gets nothing else.
    if (!ipc::SendPacket(packet, true)) KLOG("send url to store fail, url:{}", url);
    return;
  }
  utils::OptionMap entries{{"pseudo-protocol", url}};
  // A missing pull-up type counts as 1 and adds no silent entry; any other value adds it.
  if (g_config->pullup_type.value_or(1) != 1) entries["silent"] = "";
  StartStore(entries);
}

void LaunchMarketForApp() {
  const int32_t pullup = g_config->pullup_type.value_or(1);
  // Either setting is enough: pull-up type 1 with install priority 1 is silent, and so is type 2
  // with any priority.
  const bool silent = pullup == 2 || g_config->install_priority.value_or(0) == 1;
  const bool app_pullup = g_config->app_pullup_type.value_or(0) == 2;
  LaunchStoreAutoAdaptiveEnv(ConfiguredChannel(), g_config->app_id.value_or(std::string()), g_config->app_type.value_or(0),
                             utils::UrlEncode(GetExtraInfo()), utils::UrlEncode(GetReportInfo()), silent, app_pullup);
}

// Pull-up type 0 stops the launch before anything is built, 2 makes the window link silent, and a
// missing type counts as 1, a launch that is not silent.
void DirectlyLaunchMarket() {
  const int32_t pullup = g_config->pullup_type.value_or(1);
  if (pullup == 0) {
    KLOG("NotifyMarketLaunch canceled.PullupType::kNone");
    return;
  }
  LaunchStoreWindowActive(ConfiguredChannel(), utils::UrlEncode(GetReportInfo()), pullup == 2);
}

std::string GetExtraInfo() { return ChannelBlockValue("extra_info"); }

std::string GetReportInfo() { return ChannelBlockValue("report_info"); }

std::string GetApkChannel() {
  // GetExtraInfo returns JSON text, so it has to be parsed once more. Empty text is discarded
  // here, and an extra_info that is itself a string parses to a string, not an object; both give
  // an empty result.
  const json j = json::parse(GetExtraInfo(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("apk_channel");
  // Only a string is accepted: {"apk_channel":"x1"} gives x1 without quotation marks, while
  // {"apk_channel":7} gives an empty text.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
