#include <cstdio>
#include <string>

#include "boot/initialize.h"
#include "global_config.h"
#include "platform/sysroot/sysroot.h"
#include "report/report_layer.h"
#include "vispar_sdk/src/report/vispar_client.h"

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
  StoreSvid(VisparClient::VisparDeviceId());
  Uninitialize();
  return g_config->error_code;
}
