#pragma once
// Start-up of the reporting layer and the pieces of it that other parts call.

#include <functional>
#include <map>
#include <string>

#include "vispar_sdk/src/report/vispar_config.h"

// Configures and starts the reporting SDK with the static parameters and the per-event getters;
// starts the one-time start-up probe.
void InitReport();
// Writes the reporting device id as "svid" under the product key's Env key (HKLM, then HKCU).
void StoreSvid(const std::string& device_id);
// The start-up probe: device-identity id, Hyper-V and virtualisation state, the OpenGL facts.
void StartupProbeThread();

namespace param {
void InitConfig(VisparConfig& config);
void InitStaticParams(std::map<std::string, std::string>& params);
void InitVolatileParams(Vispar::GetterMap& getters);
}  // namespace param

namespace report {
// Replaces how ReportEvent starts its hand-over threads (an empty function restores the
// default); tests make the start throw std::system_error. Set it before events are raised.
void SetHandOverStarterForTesting(std::function<void(std::function<void()>)> starter);
}  // namespace report
