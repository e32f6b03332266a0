/*
 * Fills the SDK's shared state and turns each reported event into a request for the transport
 * manager. InitSDK comes first, since it settles the app key and the log flag that later calls
 * read. The common parameters and getters are then stored in Vispar::State(), and Report combines
 * them with the event's own parameters through PrepareParams, builds the request and queues it.
 */
#include "vispar_sdk/src/report/vispar_client.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "platform/process/process.h"
#include "vispar_sdk/src/report/device_id/guid_cell.h"
#include "vispar_sdk/src/report/device_id/seq_id_generator.h"
#include "vispar_sdk/src/report/packet/report_packet.h"
#include "vispar_sdk/src/report/transport_mgr.h"
#include "vispar_sdk/src/report/utils/log/log.h"
#include "vispar_sdk/src/report/utils/visparutils.h"
#include "vispar_sdk/src/report/vispar_request.h"
#include "vispar_sdk/src/report/vispar_settings.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 36 upper-case characters in the 8-4-4-4-12 grouping; empty when no GUID can be made.
std::string NewLogId() {
  process::Guid g;
  if (!process::NewGuid(&g)) return {};
  char buf[40];
  // The last eight GUID bytes are split two and six: data4[0] and data4[1] form the fourth group,
  // the rest the fifth.
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

}  // namespace

void VisparClient::InitSDK(const VisparConfig& config) {
  Vispar::SdkState& state = Vispar::State();
  state.config = config;
  if (config.debug) {
    // Replaces the caller's key before anything uses it. The INI path holding the logid counter is
    // built from this key once and then kept, so a later change would not move the counter.
    state.config.app_key = Vispar::ReportDebugAppKey();
  } else {
    // Must be set before the first log statement, which would otherwise create the log file and
    // its writer thread.
    state.log_disabled = true;
  }
  TransportMgr::Instance().Init();
  VISPAR_LOG(1) << "sdk init debug:" << (config.debug ? "true" : "false") << ", db path:" << config.db_dir;
}

void VisparClient::set_common_params(const Vispar::ParamMap& params) {
  Vispar::ParamMap& common = Vispar::State().common_params;
  // Merges into what is already there: a repeated call overwrites equal keys and keeps the others.
  Vispar::utils::MergeParams(common, params, true);
  if (common.find("A3") == common.end()) common["A3"] = VisparDeviceId();
  VISPAR_LOG(1) << "Live Debug Device Id: " << common["A3"];
}

void VisparClient::set_common_param_getters(const Vispar::GetterMap& getters) {
  // Unlike the common parameters, the whole getter map is replaced.
  Vispar::State().common_param_getters = getters;
}

void VisparClient::Report(const std::string& event_code, const Vispar::ParamMap& params,
                          Vispar::RequestPriority priority) {
  // Shutdown waits for an event that is being built here.
  struct HandOver {
    TransportMgr& transport = TransportMgr::Instance();
    HandOver() { transport.BeginHandOver(); }
    // Being a destructor, this also runs on the early return and on an exception, so each begin
    // gets its end.
    ~HandOver() { transport.EndHandOver(); }
  } hand_over;
  TransportMgr& transport = hand_over.transport;
  const int64_t t = NowMs();
  Vispar::ParamMap final_params = PrepareParams(event_code, params, t);
  std::shared_ptr<VisparRequest> request = MakeVisparRequest(event_code, final_params);
  // An empty payload marks a failed build. The sequence numbers PrepareParams took are already
  // spent, so a dropped event leaves a gap in them.
  if (request->payload.empty()) {
    VISPAR_LOG(3) << "MakeVisparRequest FAILED. event_code: " << event_code;
    return;
  }
  request->priority = priority;
  request->event_time = t;
  transport.AddNewRequest(std::move(request));
}

void VisparClient::UninitSDK() { TransportMgr::Instance().Uninit(); }

const VisparConfig& VisparClient::config() { return Vispar::State().config; }

const Vispar::ParamMap& VisparClient::common_params() { return Vispar::State().common_params; }

const Vispar::GetterMap& VisparClient::common_param_getters() { return Vispar::State().common_param_getters; }

const std::string& VisparClient::VisparDeviceId() {
  static std::once_flag once;
  // A failed attempt also counts as done: it is not repeated, and device_id keeps the value it
  // had.
  std::call_once(once, [] {
    uint8_t guid[16] = {};
    if (ZRMacID::ObtainDeviceGuid(guid) != ZRMacID::CellOutcome::kFailed) {
      Vispar::State().device_id = ZRMacID::GuidToText(guid);
    }
  });
  return Vispar::State().device_id;
}

Vispar::ParamMap VisparClient::PrepareParams(const std::string& event_code, const Vispar::ParamMap& params,
                                             int64_t t) {
  Vispar::SdkState& state = Vispar::State();
  Vispar::ParamMap out;
  Vispar::utils::MergeParams(out, params, true);
  // Common values win over the event's own; they need no repair here because set_common_params did
  // it on entry.
  Vispar::utils::MergeParams(out, state.common_params, false);
  const std::string time = std::to_string(t);
  // From here on the built-in fields overwrite parameters of the same name.
  out["event_time"] = time;
  out["event_code"] = event_code;
  // fetch_add returns the old value: a counter at 5 sends "5" and becomes 6, so concurrent events
  // get different numbers.
  out["seq"] = std::to_string(state.event_seq.fetch_add(1));
  out["log_version"] = Vispar::kSdkVersion;
  out["log_id"] = NewLogId();
  out["report_count"] = "0";
  out["platform"] = Vispar::kPlatform;
  const std::string& device_id = VisparDeviceId();
  out["A3"] = device_id;
  out["A34"] = time;
  out["A99"] = "Y";
  out["A100"] = std::to_string(Vispar::utils::NextLogId());
  out["A50"] = device_id;
  // Getters run for each event, on the reporting thread, and come last, so they can replace even
  // built-in fields. A null getter yields an empty value.
  for (const auto& [key, getter] : state.common_param_getters) {
    out[key] = Vispar::utils::ToValidUtf8(getter ? getter() : std::string());
  }
  return out;
}
