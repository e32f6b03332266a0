#pragma once
// What the installer says to the person at a terminal: the usage and version texts of the four
// informational options, and one closing line at the end of a run whose stderr is a terminal.
// Everything else goes to the log only.

#include <cstdint>
#include <string>
#include <vector>

namespace terminal {

// How the program entry ended a run, beside its exit code.
enum class Ending {
  kRan,                // a front end ran the job
  kEngineInstalled,    // a front end ran, with the engine already installed
  kAnotherInstaller,   // refused: another installer holds the lock (error_code 101, exit 0)
  kHandedOver,         // a newer installer took over (self-update)
};

struct RunEnd {
  int exit_code = 0;
  Ending ending = Ending::kRan;
  int32_t engine_state = 0;   // the engine's last state (100 and 101 are failures)
  int32_t install_action = 0;
};

// "installed (exit 0)", "failed (exit 1, component list not fetched)", ...
std::string Outcome(const RunEnd& end);

// The informational options: "--help", "-h" and "/?" ask for the usage, "--version" for the
// version; any other argument is none of them.
enum class Request { kNone, kUsage, kVersion };
Request InformationalRequest(const std::vector<std::string>& args);
std::string UsageText();
std::string VersionText();

// After the logger stopped: the closing line when stderr is a terminal; a log that could not be
// written is reported on stderr in any case.
void PrintClosingLine(const RunEnd& end);

}  // namespace terminal
