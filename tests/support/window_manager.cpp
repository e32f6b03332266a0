/*
 * Writes a twm configuration into the caller's folder, starts twm on it as a child process and
 * stops that child with SIGTERM on destruction. A separate lookup reads a window's map state out
 * of xwininfo's text.
 */
#include "support/window_manager.h"

#include <signal.h>

#include <string>
#include <vector>

#include "support/test_sysroot.h"
#include "support/x_screen.h"

namespace kestrio::test {

WindowManager::WindowManager(const std::filesystem::path& work) {
  // Iconified by unmapping (no icon windows), with the one core font Xvfb has.
  std::string rc = "RandomPlacement\nUsePPosition \"on\"\nNoTitle\nIconifyByUnmapping\n";
  for (const char* f : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"}) {
    rc += std::string(f) + " \"fixed\"\n";
  }
  const std::filesystem::path file = work / "twmrc";
  WriteFile(file, rc);
  twm_ = std::make_unique<PeerProcess>("/usr/bin/twm", std::vector<std::string>{"-f", file.string()},
                                       std::vector<std::string>{"LC_ALL=C"});
}

WindowManager::~WindowManager() {
  if (twm_) twm_->Kill(SIGTERM);
}

std::string MapState(const std::string& window) {
  const std::string info = Sh("xwininfo -id " + window + " 2>/dev/null");
  const auto at = info.find("Map State: ");
  if (at == std::string::npos) return "";
  const auto end = info.find('\n', at);
  // The label is 11 characters long, so what remains is the text between it and the line end: "Map
  // State: IsViewable" gives "IsViewable".
  return info.substr(at + 11, end - at - 11);
}

}  // namespace kestrio::test
