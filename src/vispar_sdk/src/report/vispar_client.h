#pragma once
// The reporting SDK's public face: a class of static operations, the SDK's boundary.
//
//   VisparClient::InitSDK(config);                  // once per process
//   VisparClient::set_common_params(statics);       // before the first event
//   VisparClient::set_common_param_getters(getters);
//   VisparClient::Report("env_status", {{"k", "v"}}, Vispar::kPriorityNormal);  // any thread
//   VisparClient::UninitSDK();                      // last
//
// The configuration, the common parameters and the getters are written only before the first
// event and read without a lock by every reporting thread afterwards.

#include <cstdint>
#include <string>

#include "vispar_sdk/src/report/vispar_config.h"

#define VISPAR_EXPORT __attribute__((visibility("default")))

class VISPAR_EXPORT VisparClient {
 public:
  // Copies the configuration (the debug key replaces app_key in debug mode; otherwise the SDK
  // log is disabled for good) and starts the transport.
  static void InitSDK(const VisparConfig& config);
  // Merges the map into the common parameters, each value made valid UTF-8; adds the device id
  // as "A3" when the map has none.
  static void set_common_params(const Vispar::ParamMap& params);
  // Replaces the getters, which are asked again for every event.
  static void set_common_param_getters(const Vispar::GetterMap& getters);
  // Builds the event's parameters and its packet on the caller's thread and queues it for the
  // transport; never waits for storage or the network. An event whose packet cannot be built is
  // dropped (SDK log only).
  static void Report(const std::string& event_code, const Vispar::ParamMap& params,
                     Vispar::RequestPriority priority);
  // Stops the transport within its drain budget. Events reported afterwards are never sent.
  static void UninitSDK();

  static const VisparConfig& config();
  static const Vispar::ParamMap& common_params();
  static const Vispar::GetterMap& common_param_getters();
  // 32 lower-case hexadecimal characters, the same in every process of the machine's user;
  // computed once per process. May be called before InitSDK.
  static const std::string& VisparDeviceId();

 protected:
  // The final parameter map of one event at time t (milliseconds since 1970, UTC): the caller's
  // parameters, the common parameters, the SDK's own keys and the getters' values, each later
  // source overwriting the earlier.
  static Vispar::ParamMap PrepareParams(const std::string& event_code, const Vispar::ParamMap& params, int64_t t);
};
