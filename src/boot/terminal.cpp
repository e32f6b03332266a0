#include "boot/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"

namespace kestrio {
extern const char* const kInstallerVersion;
}

namespace terminal {
namespace {

constexpr char kExeName[] = "KestrioInstaller.exe";

// The engine's failures, by error_code.
const char* EngineFailure(int code) {
  switch (code) {
    case 1: return "component list not fetched";
    case 2: return "download failed";
    case 3: return "a setup program failed";
    case 4: return "registry write failed";
    case 5: return "extraction failed";
    case 6: return "component list reply unusable";
    case 7: return "MD5 mismatch of a downloaded package";
    case 8: return "archive engine DLL not written";
    case 9: return "an expected file is missing";
    default: return nullptr;
  }
}

}  // namespace

std::string Outcome(const RunEnd& end) {
  const int code = end.exit_code;
  switch (end.ending) {
    case Ending::kAnotherInstaller:
      return fmt::format("not started (exit {}, another installer is running)", code);
    case Ending::kHandedOver:
      return fmt::format("handed over (exit {}, a newer installer runs now)", code);
    case Ending::kEngineInstalled:
      if (code == 0) return fmt::format("nothing to install (exit {}, the engine is already installed)", code);
      break;
    case Ending::kRan:
      break;
  }
  if (const char* why = EngineFailure(code)) return fmt::format("failed (exit {}, {})", code, why);
  switch (code) {
    case 0:
      // Exit code 0 alone proves nothing: only an engine that reached its last state finished.
      if (end.engine_state == 8) return end.install_action == 1 ? "downloaded (exit 0)" : "installed (exit 0)";
      if (end.engine_state == 100 || end.engine_state == 101) return "failed (exit 0, the install did not finish)";
      if (end.engine_state == 0) return "not installed (exit 0, closed before the install started)";
      return fmt::format("not finished (exit 0, the install stopped in state {})", end.engine_state);
    case 102: return "cancelled (exit 102, stopped on request)";
    case 103: return "failed (exit 103, the install task did not end within 3 s of the exit request)";
    case 104: return "failed (exit 104, no display for the window; --mode 2 runs without one)";
    default: return fmt::format("failed (exit {})", code);
  }
}

Request InformationalRequest(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h" || a == "/?") return Request::kUsage;
    if (a == "--version") return Request::kVersion;
  }
  return Request::kNone;
}

std::string VersionText() { return fmt::format("{} {}\n", kExeName, kestrio::kInstallerVersion); }

std::string UsageText() {
  return fmt::format(
      "Usage: {} [--option value | --option=value]...\n"
      "Installs the Kestrio engine and store client for the channel in the channel block at the end\n"
      "of this file. Unknown options are ignored.\n"
      "\n"
      "Options (numbers are decimal; a value that is not a number of the type is ignored):\n"
      "  --force-channel N           channel id in place of the channel block's\n"
      "  --pullup-type N             store client at the end: 0 not started, 1 normally, 2 silently\n"
      "  --mode N                    0 main window, 1 main window that installs at once, 2 silent\n"
      "  --show-install-tips N       not 0: a notification when the download starts\n"
      "  --disable-self-update N     not 0: never hand over to a newer installer\n"
      "  --full-install N            not 0: every component of the list, no filter\n"
      "  --auto-start-market N       1: the store client starts with the session\n"
      "  --client-type N             store-client edition (-1 not given)\n"
      "  --create-desktop-link N     1: a desktop link\n"
      "  --create-start-menu-link N  1: a start-menu link\n"
      "  --show-tray-icon N          accepted and stored\n"
      "  --app-id TEXT               package name of the app handed to the store client\n"
      "  --app-install-mode N        1: hand the app over as soon as the engine is in place\n"
      "  --pseudo-protocol URL       URL the store client is started with\n"
      "  --download-directory DIR    folder for the packages (a Windows path, e.g. D:\\Dl)\n"
      "  --engine-type N             component filter by engine type\n"
      "  --install-action N          0 download and install, 1 download only, 2 install only\n"
      "  --install-ui N              1: the partner window\n"
      "  --sdk-product TEXT          partner product\n"
      "  --from-source JSON          channel JSON in place of the channel block\n"
      "  --help, -h, /?              this text;  --version  the version\n"
      "\n"
      "Environment:\n"
      "  KESTRIO_SYSROOT    the system root, the folder that plays the machine (default\n"
      "                     $XDG_DATA_HOME/kestrio/sysroot, else ~/.local/share/kestrio/sysroot)\n"
      "  KESTRIO_SETTINGS   a settings JSON file in place of <root>/settings.json\n"
      "  DISPLAY            the X display of the windows (--mode 2 needs none)\n"
      "  https_proxy, http_proxy, no_proxy (or in upper case)   proxies\n"
      "\n"
      "Log: <root>/drive_c/Users/<user>/AppData/Local/Temp/Zanthem/Kestrio/kestrio_install.log\n"
      "The run prints nothing else; on a terminal it ends with one line: outcome, exit code, log.\n"
      "Exit codes: 0 done, 1-9 engine failures, 102 cancelled, 103 stop timed out, 104 no display.\n",
      kExeName);
}

void PrintClosingLine(const RunEnd& end) {
  const std::string log = sysroot::ToNative(Logger::Instance().path()).string();
  const int log_error = Logger::Instance().write_error();
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  std::string line;
  if (tty) {
    line = fmt::format("{}: {}; ", kExeName, Outcome(end));
    if (log_error != 0) {
      line += fmt::format("log not written ({}): {}\n", std::strerror(log_error), log);
    } else {
      line += fmt::format("log: {}\n", log);
    }
  } else if (log_error != 0) {
    line = fmt::format("{}: log not written ({}): {}\n", kExeName, std::strerror(log_error), log);
  }
  if (!line.empty()) std::fputs(line.c_str(), stderr);
}

}  // namespace terminal
