#pragma once
// The front ends' report events: card and popup exposures, clicks, run failures, self-update
// steps and the silent run's start and end. Stateless: every value comes from the caller or from
// g_config, so any thread may call (the windows call from their own thread, the silent front end
// from the task thread).

#include <map>
#include <string>
#include <string_view>

// A window's current card: the one shown and last reported as exposed. legacy is true when the
// card was reached without the user (an automatic start, an installed engine, the complete card).
struct CardRef {
  std::string card_id;
  bool legacy = false;
};

namespace ui_report {

using Params = std::map<std::string, std::string>;

inline constexpr std::string_view kNoneCard = "none_card";

// "popup_sdk_install" for the partner window, "popup_install" otherwise.
std::string PageId();

void AddCommonParams(Params& params);

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, Params params = {});
void ReportExposureLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                          Params params = {});
void ReportClick(std::string_view card_id, std::string_view element_id, Params params = {});
void ReportClickLegacy(std::string_view card_id, std::string_view element_id, bool legacy, Params params = {});

void ReportTitleBarExposure(bool begin, std::string_view card_id, bool legacy);
void ReportStartCardExposure(bool begin, bool legacy);
void ReportCustomCardExposure(bool begin);
void ReportInstallingCardExposure(bool begin);
void ReportCompleteCardExposure(bool begin, bool legacy);
void ReportSdkStartCardExposure(bool begin, bool legacy);
void ReportSdkInstallingCardExposure(bool begin);
void ReportCardExposureEnd(const CardRef& card);

void ReportPopupExposure(bool begin, std::string_view card_id, std::string_view source_card_id);
void ReportPopupClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                      Params params = {});

void ReportInstallError(Params params = {});
void ReportInstallerUpdate(int update_step, bool result);
// "common_action" with state "start" or "complete" (silent front end).
void ReportCommonAction(std::string_view state);

}  // namespace ui_report
