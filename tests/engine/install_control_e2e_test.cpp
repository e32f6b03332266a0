// Pause, resume and stop of a running download, asked for by peer processes over the real IPC
// channels (message 50002, query 50001) or by the front end, against a throttled package server.

#include <gtest/gtest.h>

#include <future>

#include "engine_test_util.h"
#include "ipc/ipc_test_util.h"

namespace engine_test {
namespace {

using ipc_test::IpcPeer;

class InstallControl : public EngineTest {
 protected:
  // One package served slowly enough that a download is still running when asked.
  Package SlowPackage() {
    Package p = MakePackage("QuorBox", 2, {{"box.bin", kestrio::test::RandomBytes(3 << 20, 11)}});
    api_.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 96 << 10});
    ServeList({p.component});
    return p;
  }
  // Starts Run on its own thread and waits for the first progress notification.
  std::future<int32_t> StartAndWaitForProgress(const std::shared_ptr<Install>& engine) {
    auto run = std::async(std::launch::async, [engine] { return engine->Run(); });
    EXPECT_TRUE(RecordingFrontEnd::Instance()->WaitState([](const InstallStatus& s) { return s.state == kDownloading; }));
    return run;
  }
  // The statuses of the 80001 packets, until one with `status` arrived.
  static std::vector<std::string> StatusesUntil(IpcPeer& peer, const std::string& status) {
    std::vector<std::string> out;
    while (auto p = peer.NextPacket(kWaitMs)) {
      out.push_back((*p)["data"]["status"]);
      if (out.back() == status) break;
    }
    return out;
  }
  // The product key as Initialize leaves it before a run.
  void WriteChannelRecord() {
    ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"ChannelId", u"2000"));
    ASSERT_TRUE(utils::RegWriteString(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio", u"ChannelId", u"2000"));
  }
};

TEST_F(InstallControl, PauseAndResumeByMessageFromAPeer) {
  IpcPeer peer({"--kind", "20001", "--msg", "80001"});
  ipc::IpcManager::Instance().Init(ipc::ClientType::Installer);
  Package box = SlowPackage();
  auto engine = MakeEngine();
  auto run = StartAndWaitForProgress(engine);

  auto ctrl = [&](int code, const std::string& app_id) {
    EXPECT_TRUE(peer.Send({{"to", 10008},
                           {"msg_id", 50002},
                           {"data", {{"code", code}, {"app_id", app_id}, {"source", ""}}},
                           {"global", false}}));
  };
  ctrl(1, "com.other.app");  // another app's request does not apply
  ctrl(1, "com.example.app");
  const auto before_pause = StatusesUntil(peer, "paused");
  ASSERT_FALSE(before_pause.empty());
  EXPECT_EQ(before_pause.back(), "paused");
  EXPECT_EQ(engine->downloader->state(), download::State::kPaused);
  {
    std::lock_guard<std::mutex> lock(engine->control_mutex);
    EXPECT_EQ(engine->control, kPause);
  }
  EXPECT_FALSE(engine->report_paused.load());  // one "paused" report per pause

  api_.ClearFaults();  // the rest may come quickly
  ctrl(0, "com.example.app");
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs * 2)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(engine->state.load(), kFinish);
  EXPECT_EQ(kestrio::test::ReadFile(PackageFile("QuorBox")), box.bytes);
  const auto after = StatusesUntil(peer, "Installed");
  EXPECT_EQ(std::count(after.begin(), after.end(), "paused"), 0);
  const auto ctrls = RecordingFrontEnd::Instance()->Ctrls();
  ASSERT_EQ(ctrls.size(), 3u);
  // Each packet is handled on a thread of its own, so the order of arrival is not fixed.
  EXPECT_EQ(std::count_if(ctrls.begin(), ctrls.end(), [](const InstallCtrl& c) { return c.app_id == "com.other.app"; }),
            1);
}

// A full run of the same channel asks the download-only installers to stop with query 50001.
TEST_F(InstallControl, DownloadOnlyRunStopsOnQueryForItsChannel) {
  IpcPeer peer({"--kind", "20001", "--msg", "80001"});
  ipc::IpcManager::Instance().Init(ipc::ClientType::InstallerDownloader);
  g_config->install_action = 1;
  g_config->sdk_product = "abc";
  g_config->app_id = "com.example.app";
  WriteChannelRecord();
  SlowPackage();
  auto engine = MakeEngine();
  auto run = StartAndWaitForProgress(engine);

  auto query = [&](const json& data) {
    peer.Command("query", {{"to", 10011}, {"query_id", 50001}, {"data", data}, {"timeout", 5000}, {"global", false}});
    auto reply = peer.Expect("REPLY", kWaitMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(reply->find(' ') + 1), "null");
  };
  query({{"channel_id", 5}});  // another channel: the run goes on
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  query({{"channel_id", 2000}});
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(run.get(), 102);
  EXPECT_EQ(engine->state.load(), kRemoved);
  EXPECT_EQ(RecordingFrontEnd::Instance()->States().back().state, kRemoved);
  const auto ctrls = RecordingFrontEnd::Instance()->Ctrls();
  ASSERT_EQ(ctrls.size(), 1u);
  EXPECT_EQ(ctrls[0].code, kStop);
  EXPECT_EQ(ctrls[0].source, "abc");
  EXPECT_EQ(StatusesUntil(peer, "removed").back(), "removed");
  // A download-only run's failure leaves the product key (here the channel record) alone.
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"ChannelId", u""), u"2000");
  EXPECT_EQ(utils::RegReadString(HKEY_CURRENT_USER, u"SOFTWARE\\Zanthem\\Kestrio", u"ChannelId", u""), u"2000");
  EXPECT_FALSE(fs::exists(PackageFile("QuorBox")));  // never a partial package at its name
}

// The front end's stop in the middle of a full run's download.
TEST_F(InstallControl, StopMidDownload) {
  WriteChannelRecord();
  SlowPackage();
  auto engine = MakeEngine();
  auto run = StartAndWaitForProgress(engine);
  engine->Stop();
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(run.get(), 102);
  EXPECT_EQ(g_config->error_code, 102);
  EXPECT_EQ(g_config->current_component, "QuorBox");
  EXPECT_EQ(engine->state.load(), kRemoved);
  EXPECT_EQ(InstallStateRows().at("com.example.app")["status"], "removed");
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio"));
  EXPECT_FALSE(fs::exists(ComponentFolder("QuorBox")));
  std::unique_lock<std::mutex> lock(engine->state_mutex);
  EXPECT_TRUE(engine->WaitFinalState(lock, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace engine_test
