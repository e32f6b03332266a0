#pragma once
// The reporting SDK's configuration record, its process-wide state and the uploader interface.
// The client API writes the state before the first event; the log, the transport, the event
// store, the packet builder and the uploaders read it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Passed by constant reference to VisparClient::InitSDK; the SDK keeps its own copy.
struct VisparConfig {
  std::string app_key;  // names the INI file and the event database; sent in every packet
  int32_t channel = 0;  // 1: the TCP uploader; anything else: the HTTP uploader, which never sends
  std::string extra1;   // copied, used nowhere
  std::string extra2;
  std::string extra3;
  bool debug = false;   // the debug application key replaces app_key, and the SDK log is written
  std::string db_dir;   // UTF-8 folder of the event database; empty for the SDK's default folder
  bool use_storage = false;
  int32_t uninit_wait_ms = 0;  // longest wait of the transport's shutdown for the queue to drain
};

namespace Vispar {

// Stored with each request; pending requests with higher values are loaded first.
enum RequestPriority : int32_t {
  kPriorityNormal = 0,
};

using ParamMap = std::map<std::string, std::string>;
using ParamGetter = std::function<std::string()>;
using GetterMap = std::map<std::string, ParamGetter>;

// The SDK's process-wide values. The configuration, the common parameters and the getters are
// written only before the first event (InitSDK, set_common_params, set_common_param_getters) and
// read without a lock afterwards: starting the SDK's threads and handing requests over orders
// those writes before every read.
struct SdkState {
  // Set while the transport runs; cleared when its shutdown starts. The TCP uploader reads it
  // to choose its time-outs.
  std::atomic<bool> transport_running{false};
  VisparConfig config;
  ParamMap common_params;
  GetterMap common_param_getters;
  std::atomic<int64_t> event_seq{0};  // changed only by fetch_add
  // Set for good by InitSDK when debug is false: from then on no SDK log line is built.
  std::atomic<bool> log_disabled{false};
  std::string device_id;     // empty until the device id is first computed
  std::string ini_path;      // cached path of the "logid" counter's INI file
  std::string exe_name;      // cached program file name (the INI section)
};

// The one instance. Never destroyed: detached report threads read it while the process exits.
SdkState& State();

}  // namespace Vispar

// Delivers one framed request to the report server. Upload returns true when the data was sent
// and an answer (possibly empty) was read; response receives the answer's bytes.
class VisparUploader {
 public:
  virtual ~VisparUploader() = default;
  virtual bool Upload(const std::string& host, int port, const std::string& data,
                      std::string& response) = 0;
};
