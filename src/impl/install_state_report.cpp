/*
 * Publishes one install step to other processes, first as a row in the install-state database and
 * then as an IPC message. ReportInstallState builds the message from the engine's values and
 * passes it to NotifyInstallState, which also takes a ready-made one.
 */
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

void NotifyInstallState(const InstallProgressMsg& msg) {
  {
    // The inner scope destroys the database object before anything is sent. An exception raised
    // here is not caught and reaches the caller.
    SqliteDatabase db = OpenInstallStatesDb();
    WriteInstallState(db, msg);
  }
  try {
    const ipc::IpcPacket packet(ipc::ClientType::DudivIzu, kInstallStateMsgId, nlohmann::json(msg), false);
    ipc::SendPacket(packet, true);
    ipc::SendPacket(packet, false);
  } catch (const std::exception&) {
    // A text that is not valid UTF-8 cannot go on the wire; the row above is what is left.
  }
}
