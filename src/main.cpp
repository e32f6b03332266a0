#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/initialize.h"
#include "platform/sysroot/sysroot.h"

int main() {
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
