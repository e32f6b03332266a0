// One full install run (download and install stage) as a program of its own, for
// bench/install_pipeline.sh:
//   kinstall LIST.json DATA_DIR INSTALL_DIR
// LIST.json is a component list ({"version", "components": [...]}); DATA_DIR and INSTALL_DIR are
// Windows-form folders of the system root named by $KESTRIO_SYSROOT (its settings give the CA
// bundle). The list goes into the OEM cache of a partner product first, so no API server is
// needed. Prints the run's result and final state; the exit code is the result.

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/sqlite/oem_table.h"
#include "common/utils/text.h"
#include "global_config.h"
#include "impl/install.h"

namespace {

class QuietFrontEnd : public IInstallNotify {
 public:
  void NotifyState(const InstallStatus&) override {}
  void NotifyAppState(const InstallerAppInstallState&) override {}
  void OnState(const InstallStatus&) override {}
  void OnAppState(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kinstall LIST.json DATA_DIR INSTALL_DIR\n");
    return 64;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const auto list = nlohmann::json::parse(text.str(), nullptr, false);
  if (list.is_discarded()) {
    std::fprintf(stderr, "kinstall: %s is not JSON\n", argv[1]);
    return 64;
  }

  PathsConfig::Instance().Init(u"Kestrio");
  g_config->install_action = 0;
  g_config->sdk_product = "bench";
  g_config->full_install = true;
  g_config->data_dir = utils::Utf8ToWide(argv[2]);
  g_config->download_directory = g_config->data_dir + u"\\Component";
  g_config->install_dir = utils::Utf8ToWide(argv[3]);
  {
    oem::OemTable cache;
    cache.SaveClientUpdateInfo(g_config->channel_id.value_or(0), ParseClientUpdateInfo(list));
  }

  auto front_end = std::make_shared<QuietFrontEnd>();
  Install engine(front_end);
  const int32_t result = engine.Run();
  std::printf("result %d state %d error %d/%d\n", result, engine.state.load(), g_config->error_code.load(),
              g_config->detail_code_0.load());
  return result;
}
