#include "boot/initialize.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "common/logger.h"
#include "common/paths_config.h"
#include "global_config.h"
#include "report/report_layer.h"
#include "vispar_sdk/src/report/vispar_client.h"
#include "platform/sysroot/sysroot.h"

namespace {

// The process command line as one text, as the program was started.
std::string RawCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    std::string arg = all.substr(start, i - start);
    start = i + 1;
    if (!out.empty()) out += ' ';
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
      out += '"';
      for (char c : arg) {
        if (c == '"') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += arg;
    }
  }
  return out;
}

}  // namespace

void RemoveInstallResourcesTemp() {
  std::error_code ec;
  std::filesystem::remove_all(sysroot::ToNative(PathsConfig::Instance().TempSubDir(TempDirKind::kInstallResources)), ec);
}

bool Initialize() {
  Logger::Instance().Init("kestrio_install");
  KLOG("[cmd]: {}", RawCommandLine());
  PathsConfig::Instance().Init(u"Kestrio");
  g_config->Init();
  InitReport();
  return true;
}

void Uninitialize() {
  VisparClient::UninitSDK();
  Logger::Instance().Uninit();
}
