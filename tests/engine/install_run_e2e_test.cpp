// Whole install runs in a fresh system root against the loopback HTTPS API server, with
// component packages packed at test time and real setup programs: the state order and progress,
// the extracted trees, the setup command lines, the registry records (as kreg exports them), the
// install-state rows and the 80001 packets a peer process receives on the real channel.

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "ipc/ipc_test_util.h"
#include "support/run_program.h"

namespace engine_test {
namespace {

using ipc_test::IpcPeer;

// The 80001 packets a peer of kind 20001 received, until `last_status` (inclusive).
std::vector<json> PacketsUntil(IpcPeer& peer, const std::string& last_status) {
  std::vector<json> out;
  while (auto p = peer.NextPacket(kWaitMs)) {
    out.push_back((*p)["data"]);
    if (out.back()["status"] == last_status) break;
  }
  return out;
}

std::vector<std::string> Statuses(const std::vector<json>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    const std::string s = p["status"];
    if (s == "active" && !out.empty() && out.back() == "active" && p["percent"] != "100.000000") continue;
    out.push_back(s);
  }
  return out;
}

std::string KregExport(const std::string& key) {
  auto r = kestrio::test::RunProgram(kestrio::test::BinPath("kreg"), {"export", key});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

// The export without the "Env" sub keys, which the machine probes of the component-list request
// fill with this host's facts.
std::string WithoutEnv(const std::string& text) {
  std::string out;
  std::stringstream ss(text);
  bool skip = false;
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty() && line[0] == '[') skip = line.find("\\Kestrio\\Env") != std::string::npos;
    if (!skip) out += line + "\n";
  }
  return out;
}

const std::vector<std::string> kSetupArgv = {"--install", "1", "--no-create-desktop-link", "1",
                                             "--no-create-start-menu-link", "1"};

class InstallRun : public EngineTest {};

TEST_F(InstallRun, FullRunDownloadsInstallsAndRecords) {
  IpcPeer sdk({"--kind", "20001", "--msg", "80001"});
  ipc::IpcManager::Instance().Init(ipc::ClientType::Installer);
  g_config->create_service = 0;
  g_config->auto_start_market = 5;

  Package store = MakeStorePackage();
  Package box = MakePackage("QuorBox", 2, {{"box.bin", std::string(300000, 'b')}, {"drivers/vt.sys", "vt"}});
  Package image = MakePackage("AndroidImage", 3, {{"system.img", kestrio::test::RandomBytes(2 << 20, 7)}});
  // Slow enough for several progress reports, 500 ms apart.
  api_.SetFaults("/pkg/AndroidImage.7z", {.rate_limit = 128 << 10});
  Package skipped = MakePackage("Zorplay", 5, {{"z.bin", "z"}});  // filtered out: type 5
  ServeList({store.component, box.component, image.component, skipped.component});

  auto engine = MakeEngine();
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(g_config->error_code, 0);
  EXPECT_EQ(engine->state.load(), kFinish);
  EXPECT_EQ(g_config->current_component, "");

  // States: 1, 2 (not notified), 3..., 4 (not notified), 5, 6 per component, 7, 8.
  const auto states = RecordingFrontEnd::Instance()->States();
  EXPECT_EQ(StateOrder(states), (std::vector<int32_t>{1, 3, 5, 6, 6, 6, 7, 8}));
  double last = 0;
  std::vector<double> installing;
  for (const auto& s : states) {
    if (s.state == kDownloading) {
      ASSERT_TRUE(s.percent && s.component_type);
      EXPECT_GE(*s.percent, last);
      EXPECT_LE(*s.percent, 100.0);
      last = *s.percent;
    }
    if (s.state == kInstalling) {
      installing.push_back(*s.percent);
      EXPECT_EQ(s.component_count, 3);
    }
  }
  EXPECT_EQ(installing.size(), 3u);
  EXPECT_NEAR(installing[0], 100.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(installing[2], 100.0);

  // Trees: every packed file, plus what the setup program wrote.
  for (const Package* p : {&store, &box, &image}) {
    auto want = Tree(p->staging);
    want["setup_argv.txt"] = kestrio::test::ReadFile(ComponentFolder(p->component.name) / "setup_argv.txt");
    EXPECT_EQ(Tree(ComponentFolder(p->component.name)), want) << p->component.name;
    EXPECT_EQ(SetupArgv(ComponentFolder(p->component.name)),
              (std::vector<std::string>{"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
                                        "--no-create-start-menu-link", "1"}));
    EXPECT_EQ(kestrio::test::ReadFile(PackageFile(p->component.name)), p->bytes);  // packages stay
  }
  EXPECT_FALSE(fs::exists(ComponentFolder("Zorplay")));
  EXPECT_FALSE(fs::exists(PackageFile("Zorplay")));

  // Registry records.
  const std::string install_dir = Native(g_config->install_dir).string();
  (void)install_dir;
  EXPECT_EQ(WithoutEnv(KregExport("HKLM\\SOFTWARE\\Zanthem\\Kestrio")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio]\n"
            "\"InstallPath\"=\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\"\n"
            "\"KestrioData\"=\"C:\\\\KestrioData\"\n"
            "\"ClientType\"=hex(b):00,00,00,00,00,00,00,00\n"
            "\"ExperimentId\"=\"e42\"\n"
            "\"Version\"=\"5.1.0.100\"\n"
            "\"OemCounter\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio\\Settings]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio\\Settings\\KestrioStore]\n"
            "\"KestrioAutoStartSwitch\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\"AppStoreAutoStartSwitch\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\n");
  EXPECT_EQ(KregExport("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio]\n"
            "\"DisplayIcon\"=\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\\\\Application\\\\Uninstall.exe\"\n"
            "\"DisplayName\"=\"ZanthemPindora\"\n"
            "\"DisplayVersion\"=\"5.1.0.100\"\n"
            "\"Publisher\"=\"Zanthem科技有限公司\"\n"
            "\"UninstallString\"=\"\\\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\\\\Application\\\\Uninstall.exe\\\"\"\n"
            "\n");
  EXPECT_EQ(KregExport("HKLM\\SOFTWARE\\Classes\\Kestrio"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Kestrio]\n"
            "@=\"Kestrio class\"\n"
            "\"URL Protocol\"=\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\\\\Application\\\\KestrioLauncher.exe\"\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Kestrio\\DefaultIcon]\n"
            "@=\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\\\\Application\\\\KestrioLauncher.exe,1\"\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Kestrio\\shell]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Kestrio\\shell\\open]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Kestrio\\shell\\open\\command]\n"
            "@=\"\\\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\\\\Application\\\\KestrioLauncher.exe\\\" \\\"%1\\\"\"\n"
            "\n");

  // Published steps: the peer's packets and the last row.
  const auto packets = PacketsUntil(sdk, "Installed");
  EXPECT_EQ(Statuses(packets), (std::vector<std::string>{"INIT", "active", "active", "complete", "BeginInstall",
                                                         "Installing", "Installing", "Installing", "Installed"}));
  double last_packet = 0;
  for (const auto& p : packets) {
    EXPECT_EQ(p["pkgname"], "com.example.app");
    EXPECT_EQ(p["gameType"], 0);
    EXPECT_EQ(p["installing_market"], true);
    EXPECT_EQ(p["notify_source"], 2);
    EXPECT_EQ(p["source"], "");
    EXPECT_FALSE(p.contains("engine_name") || p.contains("code"));
    if (p["status"] == "active") {
      const double percent = std::stod(p["percent"].get<std::string>());
      EXPECT_GE(percent, last_packet);
      last_packet = percent;
      EXPECT_EQ(p["totalLength"], std::to_string(store.component.size + box.component.size + image.component.size));
    }
  }
  ASSERT_GE(packets.size(), 7u);
  EXPECT_EQ(packets[packets.size() - 7]["percent"], "100.000000");
  EXPECT_EQ(packets[packets.size() - 7]["completedLength"], packets[packets.size() - 7]["totalLength"]);
  const auto rows = InstallStateRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("com.example.app"), packets.back());
}

}  // namespace
}  // namespace engine_test
