#include <cstdio>
#include <string>

#include "boot/initialize.h"
#include "global_config.h"
#include "platform/sysroot/sysroot.h"

int main() {
  std::string error;
  if (!sysroot::EnsureRoot(&error)) {
    std::fprintf(stderr, "KestrioInstaller.exe: %s\n", error.c_str());
    return 1;
  }
  if (!Initialize()) {
    Uninitialize();
    return 0;
  }
  Uninitialize();
  return g_config->error_code;
}
