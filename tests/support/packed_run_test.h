#pragma once
// The packed installer run as a user runs it, in a fresh system root against the loopback API,
// package and report servers: the fixture both the silent and the window runs build on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "platform/sysroot/sysroot.h"
#include "support/api_server.h"
#include "support/package_builder.h"
#include "support/peer_process.h"
#include "support/report_server.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace kestrio::test {

template <typename Pred>
bool WaitUntil(Pred pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An app state (message 50001) to the installer, as the store client sends it, through an
// ipc_peer fixture.
inline void SendAppState(PeerProcess& peer, const std::string& app_id, const std::string& state,
                         const std::string& progress) {
  nlohmann::json data = {{"app_id", app_id}, {"state", state}, {"progress", progress}, {"is_installing_engine", false}};
  peer.WriteLine(R"(send {"to":10008,"msg_id":50001,"data":)" + data.dump() + R"(,"global":false})");
}

class PackedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    root_.SetMachine("elevated", false);
    api_.Configure(root_);
    reports_.Configure(root_);
    PathsConfig::Instance().Init(u"Kestrio");
    api_.SetReply(ApiServer::kUpdatePolicy,
                  ApiServer::Reply(200, R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":""}})"));
  }

  // Packs a component tree (with the Setup.exe fixture) and serves it; its component-list entry.
  nlohmann::json Package(const std::string& name, int type, std::map<std::string, std::string> files,
                         const std::string& behaviour = "", bool store_only = false) {
    return BuildPackage(root_.path(), api_, name, type,
                        {.files = std::move(files), .behaviour = behaviour, .store_only = store_only})
        .ComponentJson();
  }

  // The store client component.
  nlohmann::json StorePackage(const std::string& behaviour = "store 5.1.0.100") {
    return Package("KestrioStore", 1, StoreComponentFiles(), behaviour);
  }

  void ServeList(const std::vector<nlohmann::json>& components) { ServeComponentList(api_, components); }

  // The installer with a channel block, in the system root.
  std::filesystem::path Packed(const nlohmann::json& channel, const std::string& name = "KestrioInstaller.exe") {
    return PackInstaller(root_.path() / "dist" / name, channel);
  }

  // The channel block of the tests: channel 2999 handing over com.demo.app, links on.
  nlohmann::json Channel(nlohmann::json extra = nlohmann::json::object()) const {
    nlohmann::json c = {{"channel_id", 2999}, {"app_id", "com.demo.app"}, {"install_mode", channel_install_mode_},
                        {"pullup_type", 1}, {"create_desktop_link", 1}, {"create_start_menu_link", 1}};
    c.update(extra);
    return c;
  }

  std::string Log() const {
    return ReadFile(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) +
                                      "Zanthem\\Kestrio\\kestrio_install.log"));
  }

  std::vector<ReportEvent> EventsNamed(const std::string& code) const {
    std::vector<ReportEvent> out;
    for (const auto& e : reports_.Events())
      if (e.event_code == code) out.push_back(e);
    return out;
  }
  bool Has(const std::string& code, const std::string& key, const std::string& value) const {
    for (const auto& e : EventsNamed(code))
      if (e.Param(key) == value) return true;
    return false;
  }

  std::filesystem::path StoreExe() const {
    return sysroot::ToNative(PathsConfig::Instance().ComponentDir(ComponentType::kStore) + u"\\KestrioStore.exe");
  }

  int channel_install_mode_ = 0;
  ScopedEnv env_;
  TestSysroot root_;
  ApiServer api_;
  ReportServer reports_;
};

}  // namespace kestrio::test
