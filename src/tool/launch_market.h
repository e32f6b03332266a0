#pragma once
// Starting the store client ("KestrioStore.exe" in the store-client component folder) with a
// "kestrio://" pseudo-protocol URL on its command line, or handing an explicit URL to a running
// one over IPC (message 10003). No function waits for the store client or reports a failure: a
// start that fails ends in the log. The texts given to the URL launchers go in as they stand;
// encoding them is the caller's business. Called on the front ends' threads; reads g_config.

#include <cstdint>
#include <string>

// kestrio://client/windowActive: brings the store's window up.
void LaunchStoreWindowActive(uint32_t channel, const std::string& report_info, bool silent);
// kestrio://app/installAndNoticeDownloader: installs the app and tells the downloader.
void LaunchStoreInstallApp(uint32_t channel, const std::string& package_name, int32_t game_type,
                           const std::string& apk_channel);
// kestrio://app/callAppAutoAdaptiveEnv: opens the app in its adapted environment.
void LaunchStoreAutoAdaptiveEnv(uint32_t channel, const std::string& package_name, int32_t game_type,
                                const std::string& extra_info, const std::string& report_info, bool silent,
                                bool app_pullup);

// An explicit URL: message 10003 {"content": url} to a running store client (Global namespace),
// otherwise a start with the URL on the command line.
void LaunchMarketWithProtocol(const std::string& url);

// The hand-over of the configured app (callAppAutoAdaptiveEnv with the channel block's infos).
void LaunchMarketForApp();
// Brings the store client up as pullup_type says (0: not at all).
void DirectlyLaunchMarket();

// Compact JSON of the channel block's top-level "extra_info" / "report_info"; "" when absent or
// when the block is not a JSON object.
std::string GetExtraInfo();
std::string GetReportInfo();
// The string "apk_channel" inside the extra info; "" otherwise.
std::string GetApkChannel();
