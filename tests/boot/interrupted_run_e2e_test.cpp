// The packed silent installer interrupted: killed at a chosen step and run again, and stopped
// by SIGINT, SIGTERM or SIGHUP during its download.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils.h"
#include "common/utils/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/packed_run_test.h"
#include "support/peer_process.h"
#include "support/run_program.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kRunMs = 120000;  // generous for sanitizer builds on a loaded machine
const std::u16string kProductKey = u"SOFTWARE\\Zanthem\\Kestrio";

std::optional<std::u16string> ProductVersion() {
  const std::u16string missing(1, u'\0');
  const std::u16string v = utils::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", missing);
  if (v == missing) return std::nullopt;
  return v;
}

// The pid the Setup.exe fixture logged for a component folder, or 0.
pid_t SetupPid(const fs::path& setup_log, const std::string& folder) {
  std::stringstream ss(ReadFile(setup_log));
  std::string name;
  pid_t pid = 0;
  while (ss >> name >> pid)
    if (name == folder) return pid;
  return 0;
}

// Ends every setup program the fixture logged, when the test ends however it ends.
struct SetupReaper {
  fs::path setup_log;
  ~SetupReaper() {
    std::stringstream ss(ReadFile(setup_log));
    std::string name;
    pid_t pid = 0;
    while (ss >> name >> pid)
      if (pid > 0) ::kill(pid, SIGKILL);
  }
};

class InterruptedRunTest : public PackedRunTest {
 protected:
  InterruptedRunTest() { channel_install_mode_ = 2; }

  fs::path ComponentFolder(const std::string& name) const {
    return sysroot::ToNative(u"C:\\KestrioData\\Component\\" + utils::Utf8ToWide(name));
  }

  // The last published state of the run's package.
  std::string LastStateRow(const std::string& pkgname) const {
    const fs::path db = sysroot::ToNative(PathsConfig::Instance().DbDir() + u"\\install_states.db");
    if (!fs::exists(db)) return "";
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    d.setBusyTimeout(5000);  // the installer writes a row per report
    SQLite::Statement q(d, "SELECT install_state FROM install_states WHERE package_name = ?");
    q.bind(1, pkgname);
    if (!q.executeStep()) return "";
    return json::parse(q.getColumn(0).getString())["status"];
  }

  // Every file under the system root whose name ends with `suffix`.
  std::vector<fs::path> FilesEndingWith(const std::string& suffix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      const std::string name = e.path().filename().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(e.path());
    }
    return out;
  }
};

// Killed while the second component's setup runs: the store client is already in place (its
// version recorded, its programs deployed), the install is not. The next run must finish it, not
// take the store's files for a finished install.
TEST_F(InterruptedRunTest, KilledDuringTheInstallStageIsFinishedByTheNextRun) {
  const json store = StorePackage();
  ServeList({store, Package("QuorBox", 2, {{"box.bin", "box-1"}}, "sleep")});
  const fs::path exe = Packed(Channel({{"pullup_type", 0}}));
  const fs::path setup_log = root_.path() / "setup.log";
  SetupReaper reaper{setup_log};
  {
    PeerProcess first(exe, {"--engine-type", "1"}, {"KESTRIO_SETUP_LOG=" + setup_log.string()});
    ASSERT_TRUE(WaitUntil([&] { return SetupPid(setup_log, "QuorBox") != 0; }, kRunMs)) << Log();
    first.Kill(SIGKILL);
    ASSERT_TRUE(first.Wait(kRunMs).has_value());
    ::kill(SetupPid(setup_log, "QuorBox"), SIGKILL);  // it would sleep on
  }
  ASSERT_TRUE(fs::exists(StoreExe())) << "the store's setup ran before the kill";
  EXPECT_EQ(ProductVersion(), std::nullopt) << "nothing may claim the unfinished install";
  EXPECT_EQ(LastStateRow("com.demo.app"), "Installing");

  // The next run: the box's setup now ends; the store's package is reused, not fetched again.
  const size_t store_fetches = api_.RequestsTo("/pkg/KestrioStore.7z").size();
  ServeList({store, Package("QuorBox", 2, {{"box.bin", "box-2"}}, "exit 0")});
  auto again = RunProgram(exe, {"--engine-type", "1"}, kRunMs);
  ASSERT_EQ(again.exit_code, 0) << again.output << Log();
  EXPECT_EQ(ProductVersion(), u"5.1.0.100") << Log();
  EXPECT_EQ(ReadFile(ComponentFolder("QuorBox") / "box.bin"), "box-2");
  EXPECT_NE(Log().find("install success QuorBox"), std::string::npos) << Log();
  EXPECT_EQ(api_.RequestsTo("/pkg/KestrioStore.7z").size(), store_fetches);
  EXPECT_FALSE(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrio",
                                    u"DisplayVersion", u"")
                   .empty());
  EXPECT_EQ(LastStateRow("com.demo.app"), "Installed");
}

// A stop signal during the download is a stop request: the run ends as a cancelled one (exit
// 102, "removed"), shuts down in order (the firewall rule goes, the log ends) and keeps what a
// later run resumes from.
TEST_F(InterruptedRunTest, StopSignalDuringTheDownloadEndsTheRunInOrder) {
  ServeList({Package("QuorBox", 2, {{"box.bin", std::string(4 << 20, 'x')}})});
  api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 64 * 1024});
  const fs::path exe = Packed(Channel({{"pullup_type", 0}}));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    PeerProcess installer(exe, {"--engine-type", "1"});
    ASSERT_TRUE(WaitUntil([&] { return LastStateRow("com.demo.app") == "active"; }, kRunMs)) << Log();
    ASSERT_FALSE(FilesEndingWith(".7z.part").empty());
    installer.Kill(sig);
    const auto start = std::chrono::steady_clock::now();
    auto code = installer.Wait(kRunMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 102) << Log();
    // Within the exit wait's 3 s, with a wide margin for loaded sanitizer runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(LastStateRow("com.demo.app"), "removed");
    EXPECT_NE(Log().find("stop requested by signal " + std::to_string(sig)), std::string::npos) << Log();
    EXPECT_NE(Log().rfind("log end"), std::string::npos) << "Uninitialize ran";
    EXPECT_EQ(ReadFile(root_.path() / "firewall.json").find("Kestrio Installer"), std::string::npos);
    EXPECT_EQ(FilesEndingWith(".7z.part").size(), 1u);
    EXPECT_EQ(FilesEndingWith(".7z.part.idx").size(), 1u);
  }
}

// A second signal does not wait for the first stop, which here cannot end the setup program.
TEST_F(InterruptedRunTest, SecondSignalEndsTheProcessAtOnce) {
  ServeList({Package("QuorBox", 2, {{"box.bin", "box"}}, "sleep")});
  const fs::path setup_log = root_.path() / "setup.log";
  SetupReaper reaper{setup_log};
  PeerProcess installer(Packed(Channel({{"pullup_type", 0}})), {"--engine-type", "1"},
                        {"KESTRIO_SETUP_LOG=" + setup_log.string()});
  ASSERT_TRUE(WaitUntil([&] { return SetupPid(setup_log, "QuorBox") != 0; }, kRunMs)) << Log();
  installer.Kill(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return Log().find("stop requested by signal 15") != std::string::npos; }, kRunMs))
      << Log();
  installer.Kill(SIGINT);
  auto code = installer.Wait(2000);
  ASSERT_TRUE(code.has_value()) << "still running after the second signal";
  EXPECT_EQ(*code, 128 + SIGINT);
}

}  // namespace
}  // namespace kestrio::test
