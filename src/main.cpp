#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/initialize.h"
#include "boot/terminal.h"
#include "platform/sysroot/sysroot.h"

int main(int argc, char** argv) {
  // The usage and the version are answered before the system root or anything in it is touched.
  const auto request = terminal::InformationalRequest(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (request != terminal::Request::kNone) {
    std::fputs((request == terminal::Request::kUsage ? terminal::UsageText() : terminal::VersionText()).c_str(), stdout);
    return 0;
  }
  std::string error;
  if (!sysroot::EnsureRoot(&error)) {
    std::fprintf(stderr, "KestrioInstaller.exe: %s\n", error.c_str());
    return 1;
  }
  bool handed_over = false;
  const int code = RunInstaller(&handed_over);
  // An install task still running after the exit wait must not see static destructors.
  if (handed_over) std::_Exit(code);
  return code;
}
