/*
 * Turns what happens in the front ends into named events with string parameters. The public
 * functions add page, card and element ids or error details, and all of them end in Send, which
 * adds the common parameters and hands the event to ReportEvent. Card functions expand into one
 * event per element, with the same list for begin and end so that the two can be matched.
 * Configuration values are read at the moment of the call, so g_config must be up to date before a
 * report is made.
 */
#include "wrapper/ui_report.h"

#include <string>

#include "global_config.h"
#include "report/report.h"

namespace ui_report {
namespace {

// ReportExposure and ReportCardExposureEnd compare against this id, so windows must use the same
// string.
constexpr std::string_view kInstallingCard = "installing_card";

std::string Flag(bool on) { return on ? "1" : "0"; }
// Any nonzero value counts as enabled, negative ones included.
std::string OptionState(int32_t on) { return on != 0 ? "enable" : "disable"; }

// The install duration is kept in 100-ns units; events carry milliseconds.
std::string DurationMs() { return std::to_string(g_config->duration / 10000); }

// The common parameters are written last, so they replace a caller's entry under the same key.
void Send(const char* event, Params params) {
  AddCommonParams(params);
  ReportEvent(event, params);
}

// Ids given here overwrite entries of the same name in the caller's params.
void SetIds(Params& params, std::string_view card_id, std::string_view element_id) {
  params["page_id"] = PageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
}

// The elements of one card's exposure set, each with legacy (and the caller's extras).
void ExposeLegacySet(bool begin, std::string_view card_id, std::initializer_list<std::string_view> elements,
                     bool legacy) {
  for (std::string_view element : elements) ReportExposureLegacy(begin, card_id, element, legacy);
}

// The popup sets carry the card behind the popup and the run's error code on every element.
void ExposePopupSet(bool begin, std::string_view card_id, std::string_view source_card_id,
                    std::initializer_list<std::string_view> elements) {
  for (std::string_view element : elements) {
    // Built anew for each element, because the call below moves the map away.
    Params params{{"source_card_id", std::string(source_card_id)},
                  {"error_code", std::to_string(g_config->error_code)}};
    ReportExposure(begin, card_id, element, std::move(params));
  }
}

}  // namespace

// Every event that carries a page id takes it from here, so install_ui must be settled before the
// first report.
std::string PageId() { return g_config->install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

// Absent values are still sent, as an empty text or "0", so an event has the same keys in each
// run. new_install is "1" while the engine is not installed.
void AddCommonParams(Params& params) {
  const GlobalConfig& c = *g_config;
  params["appid"] = c.app_id.value_or("");
  params["apptype"] = std::to_string(c.app_type.value_or(0));
  params["channel_id"] = std::to_string(c.channel_id.value_or(0));
  params["build_id"] = std::to_string(c.build_id.value_or(0));
  params["installer_version"] = c.version.value_or("");
  params["from_source"] = c.from_source;
  params["new_install"] = Flag(!IsEngineInstalledCached());
  params["exp_id"] = c.exp_id;
}

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, Params params) {
  SetIds(params, card_id, element_id);
  // Only the end of the installing card tells how the run went; at its begin there is no outcome
  // yet. A duration of 25,000,000 units is reported as 2500 ms.
  if (!begin && card_id == kInstallingCard) {
    params["error_code"] = std::to_string(g_config->error_code);
    params["duration_time"] = DurationMs();
  }
  Send(begin ? "dt_imp" : "dt_imp_end", std::move(params));
}

void ReportExposureLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                          Params params) {
  params["legacy"] = Flag(legacy);
  ReportExposure(begin, card_id, element_id, std::move(params));
}

void ReportClick(std::string_view card_id, std::string_view element_id, Params params) {
  SetIds(params, card_id, element_id);
  Send("dt_clck", std::move(params));
}

void ReportClickLegacy(std::string_view card_id, std::string_view element_id, bool legacy, Params params) {
  params["legacy"] = Flag(legacy);
  ReportClick(card_id, element_id, std::move(params));
}

void ReportTitleBarExposure(bool begin, std::string_view card_id, bool legacy) {
  ExposeLegacySet(begin, card_id, {"close_btn", "mini_btn"}, legacy);
}

// The option's state is read at each call, so begin and end can differ when the user toggled it
// while the card was shown.
void ReportStartCardExposure(bool begin, bool legacy) {
  constexpr std::string_view card = "install_start_card";
  ReportTitleBarExposure(begin, card, legacy);
  ReportExposureLegacy(begin, card, "install_btn", legacy);
  ReportExposureLegacy(begin, card, "authorize_option", legacy,
                       {{"setup", OptionState(g_config->authorize_option_checked)}});
  ReportExposureLegacy(begin, card, "terms_label", legacy);
  ReportExposureLegacy(begin, card, "expand_btn", legacy);
}

// This card sends no legacy parameter, and each option carries its current setting as "setup".
void ReportCustomCardExposure(bool begin) {
  constexpr std::string_view card = "custom_install_card";
  const GlobalConfig& c = *g_config;
  ReportExposure(begin, card, "browse_btn");
  ReportExposure(begin, card, "start_menu_option", {{"setup", OptionState(c.create_start_menu_link.value_or(0))}});
  ReportExposure(begin, card, "desktop_link_option", {{"setup", OptionState(c.create_desktop_link.value_or(0))}});
  ReportExposure(begin, card, "auto_start_option", {{"setup", OptionState(c.auto_start_market.value_or(0))}});
}

// Legacy is fixed to false for the title bar, and the two feedback elements carry none.
void ReportInstallingCardExposure(bool begin) {
  ReportTitleBarExposure(begin, kInstallingCard, false);
  ReportExposure(begin, kInstallingCard, "feedback_icon");
  ReportExposure(begin, kInstallingCard, "feedback_label");
}

void ReportCompleteCardExposure(bool begin, bool legacy) {
  ExposeLegacySet(begin, "install_complete_card", {"close_btn", "mini_btn", "complete_btn"}, legacy);
}

// The partner window shares its start card's id with the normal window; the page id tells them
// apart. The title bar buttons are not part of this set.
void ReportSdkStartCardExposure(bool begin, bool legacy) {
  constexpr std::string_view card = "install_start_card";
  ReportExposureLegacy(begin, card, "confirm_btn", legacy);
  ReportExposureLegacy(begin, card, "cancel_btn", legacy);
  ReportExposureLegacy(begin, card, "authorize_option", legacy,
                       {{"setup", OptionState(g_config->authorize_option_checked)}});
  ReportExposureLegacy(begin, card, "terms_label", legacy);
}

// The card has no element of its own to report, so one event stands for the whole card. Its end
// still gains the error code and duration in ReportExposure.
void ReportSdkInstallingCardExposure(bool begin) { ReportExposure(begin, kInstallingCard, "none_element"); }

// Ends whichever card a window last showed, choosing the set by page first because both pages
// share card ids. A card that does not belong to the page sends nothing: "custom_install_card" on
// the partner page, for example, or "none_card" on either. A new card needs a branch here, or its
// exposure is never closed through this function.
void ReportCardExposureEnd(const CardRef& card) {
  const std::string page = PageId();
  const std::string& id = card.card_id;
  if (page == "popup_install") {
    if (id == "install_start_card") {
      ReportStartCardExposure(false, card.legacy);
    } else if (id == "custom_install_card") {
      ReportCustomCardExposure(false);
    } else if (id == kInstallingCard) {
      ReportInstallingCardExposure(false);
    } else if (id == "install_complete_card") {
      ReportCompleteCardExposure(false, card.legacy);
    }
  } else if (page == "popup_sdk_install") {
    if (id == "install_start_card") {
      ReportSdkStartCardExposure(false, card.legacy);
    } else if (id == kInstallingCard) {
      ReportSdkInstallingCardExposure(false);
    }
  }
}

// The feedback tip has its own two buttons; other popups use the confirm and cancel pair. Either
// way one call sends three events.
void ReportPopupExposure(bool begin, std::string_view card_id, std::string_view source_card_id) {
  if (card_id == "install_feedback_tip_card") {
    ExposePopupSet(begin, card_id, source_card_id, {"close_btn", "joinnubi_btn", "forum_btn"});
  } else {
    ExposePopupSet(begin, card_id, source_card_id, {"close_btn", "confirm_btn", "cancel_btn"});
  }
}

void ReportPopupClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                      Params params) {
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = std::to_string(g_config->error_code);
  // Confirming the quit box ends the run early, so that click also tells how long the run had
  // lasted.
  if (card_id == "quit_install_card" && element_id == "confirm_btn") params["duration_time"] = DurationMs();
  ReportClick(card_id, element_id, std::move(params));
}

// Params are filled in directly rather than through SetIds, because a failure belongs to the card
// and not to an element. The fixed keys overwrite the caller's, so extras need names of their own.
// The codes and messages come from g_config and must be stored there before the call.
void ReportInstallError(Params params) {
  const GlobalConfig& c = *g_config;
  params["page_id"] = PageId();
  params["card_id"] = std::string(kInstallingCard);
  params["current_component"] = c.current_component;
  params["error_code"] = std::to_string(c.error_code);
  params["detail_code_0"] = std::to_string(c.detail_code_0);
  params["detail_code_1"] = std::to_string(c.detail_code_1);
  params["detail_code_2"] = std::to_string(c.detail_code_2);
  params["detail_code_3"] = std::to_string(c.detail_code_3);
  params["error_message"] = c.error_message;
  params["error_message_1"] = c.error_message_1;
  params["error_message_2"] = c.error_message_2;
  params["duration_time"] = DurationMs();
  Send("dt_error", std::move(params));
}

// These events carry no page or card id, only the step, its result as "1" or "0", and the common
// parameters.
void ReportInstallerUpdate(int update_step, bool result) {
  Send("installer_update", {{"update_step", std::to_string(update_step)}, {"result", Flag(result)}});
}

void ReportCommonAction(std::string_view state) { Send("common_action", {{"state", std::string(state)}}); }

}  // namespace ui_report
