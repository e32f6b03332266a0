#include "impl/install_state_report.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/sqlite/sqlite_database.h"

namespace {

constexpr int32_t kInstallStateMsgId = 80001;

std::string PercentText(float percent) {
  // NaN needs its own test because it compares false with everything and would slip past both
  // limits. So 42.5 gives "42.500000", 150 gives "100.000000", and 0, negatives and NaN give an
  // empty text.
  if (std::isnan(percent) || percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent == 0) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(percent));
  return buf;
}

}  // namespace

InstallProgressMsg BuildInstallProgressMsg(const std::string& status, bool download_only,
                                           const std::string& sdk_product, const std::string& app_id,
                                           float percent, const std::string& completed, const std::string& total) {
  InstallProgressMsg msg;
  // A download-only run is identified by its product, any other run by the app id.
  msg.pkgname = download_only ? "com.dudivizu.install." + sdk_product : app_id;
  msg.actualPkgname = "";
  msg.percent = PercentText(percent);
  msg.status = status;
  msg.completedLength = completed;
  msg.totalLength = total;
  msg.downloadSpeed = "";
  msg.engineProgress = false;
  // engine_name and code stay unset, so their keys do not appear in the JSON.
  msg.gameType = 0;
  msg.installing_market = true;
  msg.source = sdk_product;
  msg.notify_source = 2;
  return msg;
}

void ReportInstallState(const std::string& status, bool download_only, const std::string& sdk_product,
                        const std::string& app_id, float percent, const std::string& completed,
                        const std::string& total) {
  NotifyInstallState(
      BuildInstallProgressMsg(status, download_only, sdk_product, app_id, percent, completed, total));
}

void NotifyInstallState(const InstallProgressMsg& raw) {
  // The app id and the product come from the command line and the channel block and may hold
  // bytes that are not UTF-8, which a JSON text cannot carry: they go out with U+FFFD in their
  // place, so that the row and both packets are still written.
  InstallProgressMsg msg = raw;
  try {
    const std::string text =
        nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::json::parse(text).get_to(msg);
  } catch (const std::exception&) {
    // Cannot happen for a text that dump wrote; the raw message is the best that is left.
  }
  {
    SqliteDatabase db = OpenInstallStatesDb();
    WriteInstallState(db, msg);
  }
  try {
    const ipc::IpcPacket packet(ipc::ClientType::DudivIzu, kInstallStateMsgId, nlohmann::json(msg), false);
    ipc::SendPacket(packet, true);
    ipc::SendPacket(packet, false);
  } catch (const std::exception&) {
    // A channel that cannot be reached is not the caller's failure.
  }
}
