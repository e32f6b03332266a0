// The packed installer run as a user runs it, in silent mode, in a fresh system root against the
// loopback API, package and report servers: a whole install with its links, store start and
// events; a stop from a peer; a second instance; a download-only run beside a full run; a task
// that does not stop in time; the engine already installed.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/packed_run_test.h"
#include "support/peer_process.h"
#include "support/report_server.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/signing_key.h"
#include "support/store_fixture.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kRunMs = 120000;  // generous for sanitizer builds on a loaded machine

bool ProductKeyHasVersion() {
  return !utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u"").empty();
}

bool ProductKeyHasChannel() {
  return utils::RegReadQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"ChannelId").has_value();
}

class SilentRunTest : public PackedRunTest {
 protected:
  SilentRunTest() { channel_install_mode_ = 2; }
};

TEST_F(SilentRunTest, InstallsLinksStartsTheStoreAndReports) {
  ServeList({StorePackage(), Package("QuorBox", 2, {{"box.bin", "box"}})});
  const fs::path exe = Packed(Channel());
  auto run = RunProgram(exe, {"--disable-self-update", "0"}, kRunMs);
  ASSERT_EQ(run.exit_code, 0) << run.output << Log();
  // The start-up's OpenGL refresh and self-update's environment record share one probe.
  auto probes = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("opengl probe"); at != std::string::npos; at = log.find("opengl probe", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(probes(), 1u) << Log();

  // Installed: the product keys and both components' folders.
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u""), u"5.1.0.100");
  const fs::path store = StoreExe();
  EXPECT_TRUE(fs::exists(store)) << Log();

  // Links: on the desktop (the mark is set) and in the Programs menu.
  size_t links = 0;
  for (auto folder : {sysroot::Folder::Desktop, sysroot::Folder::CommonPrograms})
    for (const auto& e : fs::directory_iterator(sysroot::ToNative(*sysroot::SpecialFolder(folder))))
      links += e.path().extension() == ".lnk";
  EXPECT_EQ(links, 2u);
  EXPECT_TRUE(utils::MarkFlag(u"vevid.sdk.desktop_link.mark").IsSet());

  // pullup_type 1 starts the store client once.
  const auto starts = WaitForStoreStarts(store, 1);
  ASSERT_EQ(starts.size(), 1u);

  // The events, decoded by the report server: the start and the end of the silent run.
  // (The first events of a process travel on threads of their own, so their order may change.)
  std::multiset<std::string> states;
  for (const auto& e : EventsNamed("common_action")) states.insert(e.Param("state"));
  EXPECT_EQ(states, (std::multiset<std::string>{"start", "complete"}));
  EXPECT_TRUE(EventsNamed("dt_error").empty());
  for (const auto& e : EventsNamed("common_action")) EXPECT_EQ(e.Param("channel_id"), "2999");

  // The firewall rule was this run's and went with it.
  EXPECT_EQ(ReadFile(root_.path() / "firewall.json").find("Kestrio Installer"), std::string::npos);

  // A second run finds the engine installed: no install, complete at once, store started again.
  const size_t before = EventsNamed("common_action").size();
  auto again = RunProgram(exe, {}, kRunMs);
  ASSERT_EQ(again.exit_code, 0) << again.output;
  states.clear();
  const auto all = EventsNamed("common_action");
  for (size_t i = before; i < all.size(); ++i) states.insert(all[i].Param("state"));
  EXPECT_EQ(states, (std::multiset<std::string>{"start", "complete"}));
  EXPECT_EQ(WaitForStoreStarts(store, 2).size(), 2u);
  // Within seven days the second run reads the OpenGL answers from the registry.
  EXPECT_EQ(probes(), 1u) << Log();
}

TEST_F(SilentRunTest, StopFromAPeerRemovesTheRunAndExits102) {
  ServeList({Package("QuorBox", 2, {{"box.bin", std::string(4 << 20, 'x')}})});
  api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 64 * 1024});
  // A download-only run answers the stop-download query of its channel.
  PeerProcess installer(Packed(Channel()), {"--install-action", "1", "--engine-type", "1"});
  ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs));

  PeerProcess peer(FixturePath("ipc_peer"), {});
  ASSERT_TRUE(peer.WaitForLine("READY " + std::to_string(peer.pid()), kRunMs));
  peer.WriteLine(R"(query {"to":10011,"query_id":50001,"data":{"channel_id":2999},"timeout":5000,"global":false})");
  auto reply = peer.ReadLine(kRunMs);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("null"), std::string::npos) << *reply;

  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 102) << Log();
  auto errors = EventsNamed("dt_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Param("error_code"), "102");
  EXPECT_FALSE(ProductKeyHasChannel()) << "the failed run removed the product key";
}

TEST_F(SilentRunTest, SecondInstanceIsRefusedAndADownloadOnlyRunMayRunBeside) {
  ServeList({Package("QuorBox", 2, {{"box.bin", std::string(2 << 20, 'x')}})});
  api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 256 * 1024});
  const fs::path exe = Packed(Channel());
  PeerProcess first(exe, {"--engine-type", "1"});
  ASSERT_TRUE(WaitUntil([&] { return !api_.RequestsTo("/pkg/QuorBox.7z").empty(); }, kRunMs));

  // Another full run of the same program is refused: exit 0, "dt_error" 101, no install.
  auto second = RunProgram(exe, {}, kRunMs);
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(Log().find("another installer is running, error_code 101"), std::string::npos) << Log();
  bool refused = false;
  for (const auto& e : EventsNamed("dt_error")) refused |= e.Param("error_code") == "101";
  EXPECT_TRUE(refused);

  // A download-only run of another channel holds its own lock and finishes.
  auto download_only = RunProgram(Packed(Channel({{"channel_id", 3001}}), "other.exe"),
                                  {"--install-action", "1", "--engine-type", "1", "--download-directory", "C:\\downloads-3001"},
                                  kRunMs);
  EXPECT_EQ(download_only.exit_code, 0) << download_only.output << Log();

  auto code = first.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << Log();
}

TEST_F(SilentRunTest, TaskThatDoesNotStopInTimeGives103) {
  // The setup program never ends; a stop request then cannot end the install stage.
  ServeList({Package("QuorBox", 2, {{"box.bin", "box"}}, "sleep")});
  const fs::path setup_log = root_.path() / "setup.log";
  PeerProcess installer(Packed(Channel()), {"--engine-type", "1"}, {"KESTRIO_SETUP_LOG=" + setup_log.string()});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(setup_log) && fs::file_size(setup_log) > 0; }, kRunMs)) << Log();

  PeerProcess peer(FixturePath("ipc_peer"), {});
  ASSERT_TRUE(peer.WaitForLine("READY " + std::to_string(peer.pid()), kRunMs));
  peer.WriteLine(R"(send {"to":10008,"msg_id":50002,"data":{"code":2,"app_id":"com.demo.app"},"global":false})");
  auto code = installer.Wait(kRunMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 103) << Log();
  // The line names the code the wait found; 103 replaces it after.
  EXPECT_NE(Log().find("install_task exit, error_code: 0"), std::string::npos) << Log();
  bool timed_out = false;
  for (const auto& e : EventsNamed("dt_error")) timed_out |= e.Param("error_code") == "103";
  EXPECT_TRUE(timed_out);

  // The setup program is still waiting; end it.
  std::string folder;
  int pid = 0;
  std::istringstream(ReadFile(setup_log)) >> folder >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

// A policy that asks for a newer installer: handed over only when its signature is good; each
// refusal leaves the run to install as usual.
TEST_F(SilentRunTest, SelfUpdateHandsOverOnlyToASignedInstaller) {
  const SigningKey key = SigningKey::Generate(EVP_PKEY_ED25519);
  const SigningKey other = SigningKey::Generate(EVP_PKEY_ED25519);
  const std::string installer = ReadFile(FixturePath("argv_echo"));
  root_.SetSetting("self_update_publisher_key", key.PublicPem());
  ServeList({Package("QuorBox", 2, {{"box.bin", "box"}})});
  const fs::path argv_out = root_.path() / "new_installer_argv.json";
  const fs::path exe = Packed(Channel({{"pullup_type", 0}}));

  struct Case {
    const char* what;
    std::string url;
    std::string signature;
    std::string file;
    bool hands_over;
  };
  const std::vector<Case> cases = {
      {"signed", api_.Url("/installer/new.bin"), key.Sign(installer), installer, true},
      {"signed by another key", api_.Url("/installer/new.bin"), other.Sign(installer), installer, false},
      {"no signature", api_.Url("/installer/new.bin"), "", installer, false},
      {"http address", "http://" + api_.host() + "/installer/new.bin", key.Sign(installer), installer, false},
      {"empty file", api_.Url("/installer/new.bin"), key.Sign(""), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(argv_out);
    api_.AddFile("/installer/new.bin", c.file);
    if (c.signature.empty()) {
      api_.RemoveRoute("/installer/new.bin.sig");
    } else {
      api_.AddFile("/installer/new.bin.sig", c.signature);
    }
    api_.SetReply(ApiServer::kUpdatePolicy,
                  ApiServer::Reply(200, json{{"msg", "SUCCESS"},
                                             {"data", {{"need_update", 1}, {"policy_id", 7}, {"supply_id", 3},
                                                       {"download_url", c.url}}}}
                                            .dump()));
    const size_t before = EventsNamed("installer_update").size();
    ScopedEnv env;
    env.Set("ARGV_ECHO_OUT", argv_out.string());
    auto run = RunProgram(exe, {"--engine-type", "1"}, kRunMs);
    EXPECT_EQ(run.exit_code, 0) << run.output << Log();

    std::vector<std::string> steps;
    const auto events = EventsNamed("installer_update");
    for (size_t i = before; i < events.size(); ++i)
      steps.push_back(events[i].Param("update_step") + "/" + events[i].Param("result"));
    std::sort(steps.begin(), steps.end());
    if (c.hands_over) {
      EXPECT_EQ(steps, (std::vector<std::string>{"0/1", "1/1"}));
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(argv_out) && fs::file_size(argv_out) > 0; }, kRunMs));
      EXPECT_EQ(json::parse(ReadFile(argv_out)), json::array({"--disable-self-update", "1"}));
      EXPECT_NE(Log().find("self update, exit..."), std::string::npos);
      EXPECT_FALSE(ProductKeyHasVersion()) << "the old run installs nothing";
    } else {
      EXPECT_EQ(steps, (std::vector<std::string>{"0/1", "1/0"}));
      EXPECT_FALSE(fs::exists(argv_out));
      EXPECT_TRUE(ProductKeyHasVersion()) << "the run went on and installed";
    }
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio");
  }
}

}  // namespace
}  // namespace kestrio::test
