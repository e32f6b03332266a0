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
  // Stops when NextPacket returns nothing as well, so a status word that never arrives gives a
  // shorter list, not an endless loop; callers check the size or the status list before they trust
  // positions. Packets read here are consumed: a second call on the same peer goes on after the
  // last one returned.
  while (auto p = peer.NextPacket(kWaitMs)) {
    out.push_back((*p)["data"]);
    if (out.back()["status"] == last_status) break;
  }
  return out;
}

// Folds each run of neighbouring "active" words into one, because the number of progress reports
// depends on timing. Other repeats stay, as they count components: INIT, active, active, complete
// gives INIT, active, complete, but three "Installing" remain three.
std::vector<std::string> Statuses(const std::vector<json>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    const std::string s = p["status"];
    if (s == "active" && !out.empty() && out.back() == "active") continue;
    out.push_back(s);
  }
  return out;
}

// Runs kreg as a separate process, so the text shows what reached the registry store and not what
// this process holds in memory. A non-zero exit code is a failure that prints the program's
// output; the text is still returned.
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
    // The decision is made at each "[key]" header and holds for the value lines and the blank line
    // below it, up to the next header. The match is a substring test, so keys nested below Env go
    // too.
    if (!line.empty() && line[0] == '[') skip = line.find("\\Kestrio\\Env") != std::string::npos;
    if (!skip) out += line + "\n";
  }
  return out;
}

// The arguments, in the order SetupArgv returns them, for a run that leaves create_service as the
// fixture has it. FullRunDownloadsInstallsAndRecords sets it to 0 and expects an extra
// "--no-create-service" with an empty value in between.
const std::vector<std::string> kSetupArgv = {"--install", "1", "--no-create-desktop-link", "1",
                                             "--no-create-start-menu-link", "1"};

class InstallRun : public EngineTest {};

TEST_F(InstallRun, FullRunDownloadsInstallsAndRecords) {
  // The peer is started before the engine runs, since INIT, the first packet of a run, is part of
  // the comparison below.
  IpcPeer sdk({"--kind", "20001", "--msg", "80001", "--ordered"});
  ipc::IpcManager::Instance().Init(ipc::ClientType::Installer);
  g_config->create_service = 0;
  // The export further down expects both auto-start switches as 1, not as the 5 given here.
  g_config->auto_start_market = 5;

  Package store = MakeStorePackage();
  Package box = MakePackage("QuorBox", 2, {{"box.bin", std::string(300000, 'b')}, {"drivers/vt.sys", "vt"}});
  // Random bytes hardly compress, so this package stays near 2 MiB, about 16 times the rate limit
  // value of 131072. The 300000 equal bytes of QuorBox would pack down to almost nothing and give
  // no progress to watch.
  Package image = MakePackage("AndroidImage", 3, {{"system.img", kestrio::test::RandomBytes(2 << 20, 7)}});
  // Slow enough for several progress reports, 500 ms apart.
  api_.SetFaults("/pkg/AndroidImage.7z", {.rate_limit = 128 << 10});
  Package skipped = MakePackage("Zorplay", 5, {{"z.bin", "z"}});  // filtered out: type 5
  // All four are listed, but the run must act as if Zorplay were absent: it counts neither in
  // component_count nor in totalLength, and leaves no package and no folder.
  ServeList({store.component, box.component, image.component, skipped.component});

  auto engine = MakeEngine();
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(g_config->error_code, 0);
  EXPECT_EQ(engine->state.load(), kFinish);
  EXPECT_EQ(g_config->current_component, "");

  // States: 1, 2 (not notified), 3..., 4 (not notified), 5, 6 per component, 7, 8.
  const auto states = RecordingFrontEnd::Instance()->States();
  // StateOrder folds the repeated state 3 reports into one entry but keeps one state 6 for each of
  // the three components.
  EXPECT_EQ(StateOrder(states), (std::vector<int32_t>{1, 3, 5, 6, 6, 6, 7, 8}));
  // Carried across all reports without a reset: the percentage covers the whole download, so it
  // must not fall back when the next package starts.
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
  // Installing report k of n carries 100 * k / n: the first of three gives 33.33, the last exactly
  // 100. The value already includes the component the report is about.
  EXPECT_NEAR(installing[0], 100.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(installing[2], 100.0);

  // Trees: every packed file, plus what the setup program wrote.
  for (const Package* p : {&store, &box, &image}) {
    auto want = Tree(p->staging);
    // Taken from the installed folder itself, so this entry merely allows for the file; its
    // content is checked through SetupArgv below. Comparing the whole trees also catches files
    // that should not be there.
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
  // Compared as one text, so an added, missing or reordered value fails. hex(b) is a 64-bit value
  // with the lowest byte first: 01,00,00,00,00,00,00,00 is 1. Backslashes are doubled twice, once
  // by the export format and once by the C++ literal.
  EXPECT_EQ(WithoutEnv(KregExport("HKLM\\SOFTWARE\\Zanthem\\Kestrio")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio]\n"
            "\"InstallPath\"=\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\"\n"
            "\"KestrioData\"=\"C:\\\\KestrioData\"\n"
            "\"OemCounter\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\"ClientType\"=hex(b):00,00,00,00,00,00,00,00\n"
            "\"ExperimentId\"=\"e42\"\n"
            "\"Version\"=\"5.1.0.100\"\n"  // the install's last record
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio\\Settings]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zanthem\\Kestrio\\Settings\\KestrioStore]\n"
            "\"KestrioAutoStartSwitch\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\"AppStoreAutoStartSwitch\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\n");
  // UninstallString carries its own quotes because the path contains a space and is run as a
  // command line; DisplayIcon is a plain path without them.
  EXPECT_EQ(KregExport("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio"),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio]\n"
            "\"DisplayIcon\"=\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\\\\Application\\\\Uninstall.exe\"\n"
            "\"DisplayName\"=\"ZanthemPindora\"\n"
            "\"DisplayVersion\"=\"5.1.0.100\"\n"
            "\"Publisher\"=\"Zanthem科技有限公司\"\n"
            "\"UninstallString\"=\"\\\"C:\\\\Program Files\\\\Zanthem\\\\Kestrio\\\\Application\\\\Uninstall.exe\\\"\"\n"
            "\n");
  // "@" is the default value of a key. "URL Protocol" is what makes Windows treat the class as a
  // URL scheme, and the quotes around %1 keep the URL one argument when the launcher is started.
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
  // One "Installing" per component that passed the type filter; a fourth would mean that Zorplay
  // got through.
  EXPECT_EQ(Statuses(packets), (std::vector<std::string>{"INIT", "active", "complete", "BeginInstall",
                                                         "Installing", "Installing", "Installing", "Installed"}));
  double last_packet = 0;
  for (const auto& p : packets) {
    EXPECT_EQ(p["pkgname"], "com.example.app");
    EXPECT_EQ(p["gameType"], 0);
    EXPECT_EQ(p["installing_market"], true);
    EXPECT_EQ(p["notify_source"], 2);
    EXPECT_EQ(p["source"], "");
    // On a run that succeeds these two keys must be absent altogether; an empty value would fail
    // here.
    EXPECT_FALSE(p.contains("engine_name") || p.contains("code"));
    if (p["status"] == "active") {
      // The percentage travels as text with six decimals, so it is parsed before comparing: as
      // strings, "9.000000" would sort after "10.000000".
      const double percent = std::stod(p["percent"].get<std::string>());
      EXPECT_GE(percent, last_packet);
      last_packet = percent;
      // The sum of the packed sizes of the three accepted components, sent as decimal text like
      // the percentage.
      EXPECT_EQ(p["totalLength"], std::to_string(store.component.size + box.component.size + image.component.size));
    }
  }
  // Needed before the lines below: size() is unsigned, so packets.size() - 7 would wrap around on
  // a shorter list.
  ASSERT_GE(packets.size(), 7u);
  EXPECT_NE(packets[1]["percent"], "100.000000");  // progress came before the closing report
  // Counted from the end because the number of progress packets varies. The last seven are fixed:
  // the closing "active", complete, BeginInstall, three Installing, Installed. Index size - 7 is
  // therefore the closing progress report.
  EXPECT_EQ(packets[packets.size() - 7]["percent"], "100.000000");
  EXPECT_EQ(packets[packets.size() - 7]["completedLength"], packets[packets.size() - 7]["totalLength"]);
  const auto rows = InstallStateRows();
  // All the steps of the run share one row, keyed by pkgname, and each overwrites the one before.
  // What remains equals the last packet the peer got, field by field.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("com.example.app"), packets.back());
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

using ipc_test::IpcPeer;

class InstallActions : public EngineTest {};

// A download-only run for a partner product, then an install-only run from what it left: the
// list comes from the cache, the packages from the download folder.
TEST_F(InstallActions, DownloadOnlyThenInstallOnly) {
  IpcPeer sdk({"--kind", "20001", "--msg", "80001", "--ordered"});
  ipc::IpcManager::Instance().Init(ipc::ClientType::InstallerDownloader);
  g_config->sdk_product = "abc";
  // 1 downloads without installing, 2 installs without downloading, and 0 does both. With a
  // partner product the download-only run reports under a package name of its own,
  // com.dudivizu.install.abc.
  g_config->install_action = 1;
  Package store = MakeStorePackage();
  Package box = MakePackage("QuorBox", 2, {{"box.bin", kestrio::test::RandomBytes(600000, 3)}});
  api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 128 << 10});
  ServeList({store.component, box.component}, "5.2.0.1");
  {
    auto engine = MakeEngine();
    EXPECT_EQ(engine->Run(), 0);
    // States 5, 6 and 7 are missing: the run goes from downloading straight to finished, so no
    // component folder and no uninstall entry may appear below.
    EXPECT_EQ(StateOrder(RecordingFrontEnd::Instance()->States()), (std::vector<int32_t>{1, 3, 8}));
  }
  EXPECT_EQ(kestrio::test::ReadFile(PackageFile("KestrioStore")), store.bytes);
  EXPECT_EQ(kestrio::test::ReadFile(PackageFile("QuorBox")), box.bytes);
  EXPECT_FALSE(fs::exists(ComponentFolder("KestrioStore")));
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio"));
  const auto packets = PacketsUntil(sdk, "complete");
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(Statuses(packets), (std::vector<std::string>{"INIT", "active", "complete"}));
  // Progress reports came before the closing 100 % report.
  ASSERT_GE(packets.size(), 4u);
  EXPECT_NE(packets[1]["percent"], "100.000000");
  // "complete" is the last packet here, so the closing progress report is the one before it.
  EXPECT_EQ(packets[packets.size() - 2]["percent"], "100.000000");
  for (const auto& p : packets) {
    EXPECT_EQ(p["pkgname"], "com.dudivizu.install.abc");
    EXPECT_EQ(p["source"], "abc");
  }
  oem::OemTable cache;
  // The cached list is stored under the channel id, 2000 in these tests. The assertion guards the
  // dereference in the next line, which loads the row a second time.
  ASSERT_TRUE(cache.LoadClientUpdateInfo(2000));
  EXPECT_EQ(cache.LoadClientUpdateInfo(2000)->version, "5.2.0.1");

  // Install only: no request, no download.
  api_.ClearRequests();
  g_config->install_action = 2;
  {
    auto engine = MakeEngine();
    EXPECT_EQ(engine->Run(), 0);
    // No state 3, and nothing left over from the first run: the recorded states are those of the
    // second engine alone.
    EXPECT_EQ(StateOrder(RecordingFrontEnd::Instance()->States()), (std::vector<int32_t>{1, 5, 6, 6, 7, 8}));
    EXPECT_TRUE(engine->from_cache);
  }
  // The request log was cleared between the two runs, and the server still offers the list and the
  // packages. An empty log therefore proves that the second run used the cache and the download
  // folder, not that a request failed.
  EXPECT_TRUE(api_.Requests().empty());
  for (const Package* p : {&store, &box}) {
    auto want = Tree(p->staging);
    want["setup_argv.txt"] = kestrio::test::ReadFile(ComponentFolder(p->component.name) / "setup_argv.txt");
    EXPECT_EQ(Tree(ComponentFolder(p->component.name)), want);
    EXPECT_EQ(SetupArgv(ComponentFolder(p->component.name)), kSetupArgv);
  }
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u""), u"5.2.0.1");
  // A successful install uses up the cached list. Another install-only run would have to be
  // preceded by a new download-only run, or it ends as in InstallOnlyWithoutCachedList.
  EXPECT_FALSE(cache.LoadClientUpdateInfo(2000));  // the cache row is gone
  const auto rows = InstallStateRows();
  // Still the row of the first run: install-only reports go under the app's own package name, so
  // they do not touch this one.
  EXPECT_EQ(rows.at("com.dudivizu.install.abc")["status"], "complete");
  // The first PacketsUntil stopped at "complete", so this continues with the second run's packets.
  // An install-only run publishes no INIT; it starts at BeginInstall.
  EXPECT_EQ(Statuses(PacketsUntil(sdk, "Installed")),
            (std::vector<std::string>{"BeginInstall", "Installing", "Installing", "Installed"}));
}

// An install-only run checks each package against the list before extracting it.
TEST_F(InstallActions, InstallOnlyRefusesAPackageThatDiffers) {
  g_config->sdk_product = "abc";
  g_config->install_action = 2;
  Package store = MakeStorePackage();
  Package box = MakePackage("QuorBox", 2, {{"box.bin", "box"}});
  oem::OemTable cache;
  // Together with the two package files below, this row is what a download-only run would have
  // left behind, without running one.
  cache.SaveClientUpdateInfo(2000, ClientUpdateInfo{"5.2.0.1", std::nullopt, {store.component, box.component}});
  kestrio::test::WriteFile(PackageFile("KestrioStore"), store.bytes);
  std::string tampered = box.bytes;
  // XOR with a non-zero value always changes the byte, and the length stays the same, so a size
  // check could not notice it; the MD5 has to.
  tampered[tampered.size() / 2] ^= 0x55;
  kestrio::test::WriteFile(PackageFile("QuorBox"), tampered);

  auto engine = MakeEngine();
  EXPECT_EQ(engine->Run(), 7);
  EXPECT_EQ(g_config->detail_code_0, 1);
  // For an MD5 mismatch error_message names the package by its URL and error_message_1 holds the
  // MD5 that was found, not the one expected.
  EXPECT_EQ(g_config->error_message, box.component.url);
  EXPECT_EQ(g_config->error_message_1, utils::TextMd5(tampered));
  EXPECT_EQ(g_config->current_component, "QuorBox");
  EXPECT_EQ(engine->state.load(), kError);
  // Components are checked, extracted and set up one after the other in list order, so the store
  // is already installed when QuorBox is refused. The failed run still removes the product key, as
  // asserted below.
  EXPECT_TRUE(fs::exists(ComponentFolder("KestrioStore") / "setup_argv.txt"));  // the first one ran
  EXPECT_FALSE(fs::exists(ComponentFolder("QuorBox")));
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio"));
  EXPECT_TRUE(HasLine(LogLines(), "install comps fail"));
}

// Install only without a cached list, or without a partner product: nothing to install. (With
// the install tips on, the start asks for the toast, which here has no notification service.)
TEST_F(InstallActions, InstallOnlyWithoutCachedList) {
  g_config->install_action = 2;
  g_config->show_install_tips = true;
  // Points the session bus at a socket that does not exist and hides the display, so the toast
  // fails to start on a desktop machine just as on a build host.
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string());
  env_.Unset("DISPLAY");
  // A cached row whose component name is not one path segment is no list either.
  {
    oem::OemTable cache;
    // Apart from its name this entry is well formed, so the name alone decides. The braces matter:
    // the outer pair after "components" makes an array, the next one the single object in it.
    json list = {{"version", "1"},
                 {"components", {{{"size", 1}, {"type", 1}, {"name", ".."}, {"url", "https://h/x"}, {"md5", "0"},
                                  {"version", "1"}}}}};
    ASSERT_TRUE(cache.Set({oem::OemTable::ClientUpdateInfoKey(2000), list.dump(), false, ""}));
  }
  // A file in the data folder shows that a failed install-only run does not clear that folder.
  const fs::path marker = Native(g_config->data_dir) / "keep.txt";
  kestrio::test::WriteFile(marker, "keep");
  // The empty product is the case without a partner, "abc" the one where the cache is read and its
  // row rejected. Both must end alike. error_code is reset in each round because g_config is
  // shared and would keep the first round's value.
  for (const std::string product : {"", "abc"}) {
    g_config->sdk_product = product;
    g_config->error_code = 0;
    auto engine = MakeEngine();
    EXPECT_EQ(engine->Run(), 1);  // as a run whose list request failed
    EXPECT_EQ(g_config->error_code, 1);
    EXPECT_EQ(InstallStateRows().at("com.example.app")["status"], "InstallError");
    EXPECT_EQ(engine->state.load(), kError);
    // 5 is entered before the list is found to be missing, and 100 is the error state; no
    // component is ever reported with 6.
    EXPECT_EQ(StateOrder(RecordingFrontEnd::Instance()->States()), (std::vector<int32_t>{1, 5, 100}));
  }
  const auto lines = LogLines();
  EXPECT_TRUE(HasLine(lines, "request compinfo fail"));
  EXPECT_TRUE(HasLine(lines, "WinToast::initialize fail"));
  EXPECT_TRUE(fs::exists(marker));
}

// A failed run removes the product key, except a download-only run: it installs nothing, so the
// key can only hold the records of another run's install.
TEST_F(InstallActions, OnlyARunThatInstallsRemovesTheProductKeyWhenItFails) {
  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(500, "{}"));
  g_config->sdk_product = "abc";  // an install-only run then looks in the (empty) cache
  for (const auto& [action, kept] : std::vector<std::pair<int32_t, bool>>{{0, false}, {1, true}, {2, false}}) {
    SCOPED_TRACE(action);
    for (auto hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      // Written anew for every action, because the rounds that are expected to remove the key
      // leave nothing for the next one to find.
      ASSERT_TRUE(utils::RegWriteQword(hive, key, u"ChannelId", 2000));
      ASSERT_TRUE(utils::RegWriteString(hive, key, u"InstallSource", u"full-run"));
    }
    g_config->install_action = action;
    SavedConfig::ClearErrors();
    auto engine = MakeEngine();
    EXPECT_NE(engine->Run(), 0);
    EXPECT_EQ(engine->state.load(), kError);
    for (auto hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      EXPECT_EQ(utils::RegReadQword(hive, key, u"ChannelId").has_value(), kept);
      // With the key gone, the read returns its default, the empty string, so the comparison is
      // false and matches kept == false.
      EXPECT_EQ(utils::RegReadString(hive, key, u"InstallSource", u"") == u"full-run", kept);
    }
    // The state and its codes are reported all the same.
    const std::string pkg = action == 1 ? "com.dudivizu.install.abc" : "com.example.app";
    // The status word tells the phase: the full and the download-only run fail at the list request
    // and report "error", while the install-only run fails after it has entered the install phase.
    EXPECT_EQ(InstallStateRows().at(pkg)["status"], action == 2 ? "InstallError" : "error");
  }
}

// The records after the components whose failure does not fail the run each leave a log line.
TEST_F(InstallActions, IgnoredRecordWritesAreLogged) {
  // The listed paths also cover the keys below them. HKLM\SOFTWARE\Zanthem\Kestrio itself is left
  // out, so the records a run cannot do without, such as Version, can still be written. Blocking
  // that key too makes the run fail with code 4, as registry_write_fails shows.
  root_.SetMachine("registry_fail_writes",
                   json::array({"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "HKCR\\Kestrio",
                                "HKLM\\SOFTWARE\\Zanthem\\Kestrio\\Settings", "HKCU\\SOFTWARE\\Zanthem"}));
  Package store = MakeStorePackage();
  ServeList({store.component});
  auto engine = MakeEngine();
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u""), u"5.1.0.100");
  const auto lines = LogLines();
  // The ClientType line belongs to the current-user hive, as the same key under HKLM is not
  // blocked.
  for (const char* line : {"write ClientType 1 under SOFTWARE\\Zanthem\\Kestrio failed", "write uninstall entry Kestrio failed",
                           "register url protocol Kestrio failed",
                           "write KestrioAutoStartSwitch under SOFTWARE\\Zanthem\\Kestrio\\Settings\\KestrioStore failed",
                           "write AppStoreAutoStartSwitch under SOFTWARE\\Zanthem\\Kestrio\\Settings\\KestrioStore failed"})
    EXPECT_TRUE(HasLine(lines, line)) << line;
}

// The app id and the product come from outside and may not be UTF-8: every report still goes
// out, to the database and to the peer, with U+FFFD for the bad bytes.
TEST_F(InstallActions, StatesGoOutForTextsThatAreNotUtf8) {
  IpcPeer sdk({"--kind", "20001", "--msg", "80001"});
  ipc::IpcManager::Instance().Init(ipc::ClientType::Installer);
  // 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte sequence that here has no second byte.
  // Each becomes one U+FFFD, the bytes EF BF BD. The dot after \xff also ends the escape; a
  // following hex digit would be read as part of it.
  g_config->app_id = "com.\xff.app";
  g_config->sdk_product = "pro\xc3";
  api_.SetReply(ApiServer::kComponentList, ApiServer::Reply(500, "{}"));
  auto engine = MakeEngine();
  EXPECT_NE(engine->Run(), 0);
  const auto packets = PacketsUntil(sdk, "error");
  EXPECT_EQ(Statuses(packets), (std::vector<std::string>{"INIT", "error"}));
  for (const auto& p : packets) {
    EXPECT_EQ(p["pkgname"], "com.\xEF\xBF\xBD.app");
    EXPECT_EQ(p["source"], "pro\xEF\xBF\xBD");
  }
  // The row key is the repaired text as well, so the database and the packets agree on the name.
  EXPECT_EQ(InstallStateRows().at("com.\xEF\xBF\xBD.app")["status"], "error");
}

// ---- Failure runs -------------------------------------------------------------------------------

struct FailureCase {
  // Also used as the suffix of the test name, so it must be unique and hold just letters, digits
  // and underscores.
  const char* name;
  // Prepares the run: the packages, the list and any fault.
  std::function<void(EngineTest&, std::vector<Package>&)> prepare;
  // Checked twice, as the return value of Run() and as g_config->error_code.
  int32_t error_code;
  std::optional<int32_t> detail_0;  // nullopt: any non-zero value
  int32_t detail_1;
  int32_t detail_2;
  std::string error_message;  // "url" stands for the store package's URL
  // "error" for runs that end while fetching the list or the packages (codes 2, 6, 7),
  // "InstallError" once installing has begun (3, 4, 5, 9).
  std::string status;         // the last published status word
  std::string log_line;       // a line the log must hold (prefix)
  // Whether the first package's setup program left its setup_argv.txt. It can be true in a failed
  // run: the program writes the file even when it then exits with an error.
  bool setup_ran;
};

// GoogleTest finds this through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The prepare functions are lambdas outside the class, so they cannot reach the fixture's
// protected members. The using declarations and the two small wrappers make public just what they
// need.
class InstallFailure : public EngineTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  Package Store(const std::string& behaviour = "", bool icon = true) { return MakeStorePackage(behaviour, icon); }
  Package Plain(const std::string& name, bool with_setup) {
    return MakePackage(name, 2, {{"x.bin", "x"}}, "", with_setup);
  }
  using EngineTest::api_;
  using EngineTest::MakePackage;
  using EngineTest::root_;
  using EngineTest::ServeList;
};

TEST_P(InstallFailure, EndsWithItsCodes) {
  const FailureCase& c = GetParam();
  IpcPeer sdk({"--kind", "20001", "--msg", "80001", "--ordered"});
  std::vector<Package> packages;
  // Must put the package under test first: the checks below look at packages[0] for the URL and
  // the folder. Cases that alter the listed component change a copy, so packages[0] keeps its real
  // name.
  c.prepare(*this, packages);
  ASSERT_FALSE(packages.empty());

  auto engine = MakeEngine();
  EXPECT_EQ(engine->Run(), c.error_code);
  EXPECT_EQ(g_config->error_code, c.error_code);
  if (c.detail_0) {
    EXPECT_EQ(g_config->detail_code_0, *c.detail_0);
  } else {
    EXPECT_NE(g_config->detail_code_0, 0);
  }
  EXPECT_EQ(g_config->detail_code_1, c.detail_1);
  EXPECT_EQ(g_config->detail_code_2, c.detail_2);
  // The table is built before any test starts, when the server's address is not known yet; "url"
  // is therefore replaced here.
  EXPECT_EQ(g_config->error_message, c.error_message == "url" ? packages[0].component.url : c.error_message);
  EXPECT_EQ(engine->state.load(), kError);
  const auto states = RecordingFrontEnd::Instance()->States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, kError);

  // Nothing counts as installed: the product key is gone in both hives, no uninstall entry.
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio"));
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio"));
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio"));
  EXPECT_EQ(fs::exists(ComponentFolder(packages[0].component.name) / "setup_argv.txt"), c.setup_ran);
  EXPECT_EQ(InstallStateRows().at("com.example.app")["status"], c.status);

  const auto lines = LogLines();
  // Compared by prefix, because some lines go on with text that differs from run to run, such as
  // the MD5 found.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.log_line, 0) == 0; }))
      << c.log_line;
}

// Has the length and digits of a real MD5, so the package is refused by the comparison and not for
// its form.
const std::string kZeroMd5(32, '0');

INSTANTIATE_TEST_SUITE_P(
    Runs, InstallFailure,
    ::testing::Values(
        FailureCase{"md5_mismatch",
                    [](EngineTest& t, std::vector<Package>& p) {
                      // The cast holds because prepare is called from the InstallFailure test
                      // alone, with *this. FailureCase has to name the base class, as it is
                      // declared before InstallFailure.
                      auto& f = static_cast<InstallFailure&>(t);
                      p.push_back(f.Store());
                      data::Component c = p[0].component;
                      c.md5 = kZeroMd5;
                      f.ServeList({c});
                    },
                    7, 1, 0, 0, "url", "error", "compare md5 fail, local md5 ", false},
        FailureCase{"kit_and_fallback_404",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      p.push_back(f.Store());
                      // The list itself is still served, so the run fails with the download code 2
                      // and not with 6, the code for the list. The HTTP status ends up in detail
                      // code 2.
                      f.api_.SetFaults("/pkg/KestrioStore.7z", {.status = 404});
                      f.ServeList({p[0].component});
                    },
                    2, std::nullopt, 0, 404, "", "error", "winhttp download error, httpcode 404, errorcode 0", false},
        FailureCase{"bad_component_name",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      p.push_back(f.Store());
                      data::Component c = p[0].component;
                      // One bad entry rejects the whole list, with the same code and log line as a
                      // request that failed; no package is downloaded.
                      c.name = "../../evil";
                      f.ServeList({c});
                    },
                    6, 0, 0, 0, "", "error", "request compinfo fail", false},
        FailureCase{"bad_component_size",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      p.push_back(f.Store());
                      // Patched as JSON, and the reply is assembled by hand in the form the server
                      // uses: a code, and data with the version and the components.
                      json c = p[0].component;
                      c["size"] = -5;
                      f.api_.SetReply(ApiServer::kComponentList,
                                      ApiServer::Reply(200, json{{"code", 0},
                                                                 {"data", {{"version", "1"}, {"components", {c}}}}}
                                                                .dump()));
                    },
                    6, 0, 0, 0, "", "error", "request compinfo fail", false},
        FailureCase{"icon_missing",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      p.push_back(f.Store("", false));
                      f.ServeList({p[0].component});
                    },
                    9, 0, 0, 0, "apk.ico", "InstallError", "file not found, ", false},
        FailureCase{"setup_exits_67",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      // The setup program's exit code is passed on as detail code 0, 67 here.
                      p.push_back(f.Store("exit 67"));
                      f.ServeList({p[0].component});
                    },
                    3, 67, 0, 0, "", "InstallError", "execute setup fail, code: 67", true},
        FailureCase{"setup_missing",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      // The package extracts well, but there is nothing to start: detail code 0 is
                      // then 2, the Windows code for a file not found, in the same field that
                      // otherwise holds an exit code.
                      p.push_back(f.Plain("QuorBox", false));
                      f.ServeList({p[0].component});
                    },
                    3, 2, 0, 0, "", "InstallError", "execute setup fail, code: 2", false},
        FailureCase{"setup_not_executable",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      // The file is there but lacks the execute bit, which gives 5, the Windows
                      // code for access denied.
                      p.push_back(f.MakePackage("QuorBox", 2, {{"x.bin", "x"}}, "", true, fs::perms(0644)));
                      f.ServeList({p[0].component});
                    },
                    3, 5, 0, 0, "", "InstallError", "execute setup fail, code: 5", false},
        FailureCase{"corrupt_7z",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      p.push_back(f.Store());
                      // A package cut short, listed with the MD5 of what is served.
                      p[0].bytes.resize(p[0].bytes.size() / 2);
                      // Serves the shortened bytes in place of the whole package. MD5 and size are
                      // then taken from the same bytes, so the download passes its checks and the
                      // failure comes from the extraction, code 5 rather than 7.
                      f.api_.AddFile("/pkg/KestrioStore.7z", p[0].bytes);
                      p[0].component.md5 = utils::TextMd5(p[0].bytes);
                      p[0].component.size = p[0].bytes.size();
                      f.ServeList({p[0].component});
                    },
                    5, std::nullopt, 0, 0, "", "InstallError", "extract file fail, error code: ", false},
        FailureCase{"registry_write_fails",
                    [](EngineTest& t, std::vector<Package>& p) {
                      auto& f = static_cast<InstallFailure&>(t);
                      p.push_back(f.Store());
                      // Blocks the product key from its root, so already the records written
                      // before the components fail and no setup program runs.
                      f.root_.SetMachine("registry_fail_writes", json::array({"HKLM\\SOFTWARE\\Zanthem"}));
                      f.ServeList({p[0].component});
                    },
                    4, 0, 0, 0, "", "InstallError", "set pre registery fail", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A full run for a partner product first asks the download-only installers of its channel to
// stop (query 50001, Global namespace); in partner mode each package goes once its setup ran.
TEST_F(InstallActions, PartnerRunAsksDownloadersToStopAndDropsPackages) {
  root_.SetMachine("elevated", true);  // the query goes to the Global namespace
  // Plays the download-only installer: it has to be up before the run and answers query 50001 with
  // null, so the run can go on.
  IpcPeer downloader({"--kind", "10011", "--answer", "50001", "null"});
  g_config->sdk_product = "abc";
  g_config->install_ui = 1;
  Package store = MakeStorePackage();
  ServeList({store.component});
  auto engine = MakeEngine();
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(downloader.Expect("QUERY"), R"({"channel_id":2000})");
  // Unlike in the full run without a partner, where the package files stay in the download folder.
  EXPECT_FALSE(fs::exists(PackageFile("KestrioStore")));
  EXPECT_TRUE(fs::exists(ComponentFolder("KestrioStore") / "setup_argv.txt"));
}

// A package whose entries would land outside its component folder ("..", or through a link it
// brings along) fails to extract and writes nothing outside; its setup program never runs.
TEST_F(InstallActions, ExtractionStaysInsideTheFolder) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::string script;  // run in the staging folder after the tree is packed into pkg.7z
  };
  const std::vector<Case> cases = {
      {"dotdot", "mkdir -p sub && echo evil > evil.txt && cd sub && /usr/bin/7zz a -spf -bso0 -bd ../pkg.7z ../evil.txt"},
      {"link", "ln -s '" + outside.string() + "' link && /usr/bin/7zz a -snl -bso0 -bd pkg.7z link && mkdir -p t/link && "
               "echo evil > t/link/evil.txt && cd t && /usr/bin/7zz a -bso0 -bd ../pkg.7z link/evil.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavedConfig::ClearErrors();
    const fs::path staging = root_.path() / "hostile" / c.name;
    fs::create_directories(staging / "tree");
    // With a working setup program in the package, a missing setup_argv.txt shows that the run
    // stopped before starting it, not that there was nothing to start.
    fs::copy_file(kestrio::test::FixturePath("Setup.exe"), staging / "tree" / "Setup.exe");
    auto r = kestrio::test::RunProgram(
        "/bin/sh", {"-c", "cd '" + staging.string() + "/tree' && /usr/bin/7zz a -bso0 -bd ../pkg.7z Setup.exe && cd .. && " + c.script});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string bytes = kestrio::test::ReadFile(staging / "pkg.7z");
    api_.AddFile("/pkg/QuorBox.7z", bytes);
    data::Component comp;
    comp.name = "QuorBox";
    comp.type = 2;
    comp.size = bytes.size();
    comp.url = api_.Url("/pkg/QuorBox.7z");
    // Size and MD5 match the package, so it passes the download checks and the extraction is what
    // has to stop it.
    comp.md5 = utils::TextMd5(bytes);
    comp.version = "1";
    ServeList({comp});
    std::error_code ec;
    // Both cases use the same file name; removing the earlier package makes the second round fetch
    // its own. The error code overload is used because the first round has nothing to remove.
    fs::remove(PackageFile("QuorBox"), ec);

    auto engine = MakeEngine();
    EXPECT_EQ(engine->Run(), 5);
    EXPECT_EQ(engine->state.load(), kError);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(ComponentFolder("QuorBox").parent_path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(ComponentFolder("QuorBox") / "setup_argv.txt"));
  }
}

// A setup program that is killed counts as failed with 128 + the signal.
TEST_F(InstallActions, KilledSetupFails) {
  const fs::path setup_log = root_.path() / "setup.log";
  // The setup program writes its folder and its process id to this file, which is how the thread
  // below learns whom to signal.
  env_.Set("KESTRIO_SETUP_LOG", setup_log.string());
  Package store = MakeStorePackage("sleep");
  ServeList({store.component});
  auto engine = MakeEngine();
  // Started before Run(), which blocks until the setup program ends. It polls every 20 ms, for
  // about kWaitMs in all, until both the folder and the id can be read, then sends the signal
  // once.
  std::thread killer([&] {
    for (int i = 0; i < kWaitMs / 20; ++i) {
      std::stringstream ss(kestrio::test::ReadFile(setup_log));
      std::string folder;
      pid_t pid = 0;
      if (ss >> folder >> pid) {
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(engine->Run(), 3);
  // Joined before the test returns, since the thread uses setup_log by reference.
  killer.join();
  // SIGKILL is 9, so this is 137, the value a shell reports too.
  EXPECT_EQ(g_config->detail_code_0, 128 + SIGKILL);
  EXPECT_EQ(engine->state.load(), kError);
}

}  // namespace
}  // namespace engine_test
