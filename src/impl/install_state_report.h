#pragma once
// Publishing of install steps to the other processes of the product family: each step becomes an
// InstallProgressMsg that replaces the package's row in "install_states.db" and goes out as
// message 80001 to the partner SDK (peer kind 20001), in the Global and then the Local namespace.
//
// Runs on the reporting thread (the install-task thread, or the download kit's progress thread);
// holds no lock of its own. Never fails its caller: a store or channel that cannot be reached is
// skipped without a log line.

#include <string>

#include "impl/install_interface.h"

// Builds the message for a status word and publishes it. The percent text is "%f" of the value,
// or "" when it is exactly 0; the value is clamped to 0..100 first (a NaN counts as 0).
void ReportInstallState(const std::string& status, bool download_only, const std::string& sdk_product,
                        const std::string& app_id, float percent, const std::string& completed,
                        const std::string& total);

// The message ReportInstallState publishes, without publishing it.
InstallProgressMsg BuildInstallProgressMsg(const std::string& status, bool download_only,
                                           const std::string& sdk_product, const std::string& app_id,
                                           float percent, const std::string& completed, const std::string& total);

// Stores the message as its package's row and sends the two packets.
void NotifyInstallState(const InstallProgressMsg& msg);
