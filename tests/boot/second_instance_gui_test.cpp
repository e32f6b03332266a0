// The packed installer started as a second window run while a first run holds the install lock,
// on a private X server: it shows the one-button notice with no owner, and once the user confirms
// it brings the running installer's window back and ends; its box events reach the report server.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils.h"
#include "platform/sysroot/sysroot.h"
#include "platform/ui/ui.h"
#include "support/api_server.h"
#include "support/peer_process.h"
#include "support/report_server.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"
#include "support/xvfb.h"

extern "C" const char* __lsan_default_suppressions() {
  static char text[8192];
  const int fd = ::open(KESTRIO_SOURCE_DIR "/tests/lsan.supp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  text[n > 0 ? n : 0] = 0;
  return text;
}

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The running installer's window: hidden, found by its class.
class RunningWindow : public ui::WindowImplBase {
 public:
  std::string GetWindowClassName() const override { return "kestrio_install"; }
  std::string GetSkinFile() override { return "kestri_install_ui.xml"; }
};

bool Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = -1;
  ui::RunUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SecondInstance, WindowRunShowsTheNoticeThenRaisesTheRunningWindow) {
  XvfbServer x;
  ASSERT_TRUE(x.Start()) << x.error();
  ScopedEnv env;
  env.ClearProxies();
  TestSysroot root;
  root.SetMachine("elevated", false);
  ApiServer api;
  ReportServer reports;
  api.Configure(root);
  reports.Configure(root);
  PathsConfig::Instance().Init(u"Kestrio");
  api.SetReply(ApiServer::kUpdatePolicy,
               ApiServer::Reply(200, R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":""}})"));
  // A slow package keeps the first (silent) run downloading, holding the lock.
  const std::string bytes(2 << 20, 'x');
  api.AddFile("/pkg/QuorBox.7z", bytes);
  api.SetFaults("/pkg/QuorBox.7z", {.rate_limit = 128 * 1024});
  json list = {{"code", 0}, {"msg", "ok"},
               {"data", {{"version", "5.1.0.100"}, {"exp_id", "e42"},
                         {"components", json::array({{{"size", bytes.size()}, {"type", 2}, {"name", "QuorBox"},
                                                      {"url", api.Url("/pkg/QuorBox.7z")}, {"md5", utils::TextMd5(bytes)},
                                                      {"version", "5.1.0.100"}}})}}}};
  api.SetReply(ApiServer::kComponentList, ApiServer::Reply(200, list.dump()));
  auto packed = [&](int mode, const std::string& dir) {
    const fs::path out = root.path() / dir / "KestrioInstaller.exe";
    fs::create_directories(out.parent_path());
    const json channel = {{"channel_id", 2999}, {"app_id", "com.demo.app"}, {"install_mode", mode}};
    auto r = RunProgram(BinPath("kestrio-pack"), {"--in", BinPath("KestrioInstaller.exe").string(), "--out",
                                                  out.string(), "--json", channel.dump(), "--pad", "13"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return out;
  };

  std::ifstream in(KESTRIO_SKIN_ZIP_PATH, std::ios::binary);
  std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ui::SetResourceZip(zip));
  RunningWindow running;
  ASSERT_TRUE(running.Create(0, "ZanthemPindora")) << running.LastError();
  ui::RunPending();
  ASSERT_FALSE(running.IsMapped());

  auto log = [] {
    return ReadFile(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) + "Zanthem\\Kestrio\\kestrio_install.log"));
  };
  PeerProcess first(packed(2, "first"), {"--engine-type", "1"});
  ASSERT_TRUE(ui::RunUntil([&] { return !api.RequestsTo("/pkg/QuorBox.7z").empty(); }, 120s)) << log();
  PeerProcess second(packed(0, "second"), {});
  ui::NativeWindow box = 0;
  ASSERT_TRUE(ui::RunUntil([&] { return (box = ui::FindWindow("kestrio_install_messagebox")) != 0; }, 120s));
  ASSERT_TRUE(Xdotool({"search", "--sync", "--onlyvisible", "--class", "kestrio_install_messagebox"}));
  EXPECT_FALSE(running.IsMapped());
  // The lone confirm button: 112 x 40 at (326, 154) of the box.
  ASSERT_TRUE(Xdotool({"mousemove", "--window", std::to_string(box), "382", "174", "click", "1"}));
  EXPECT_TRUE(ui::RunUntil([&] { return running.IsMapped(); }, 60s));
  std::optional<int> code;
  ASSERT_TRUE(ui::RunUntil([&] { return (code = second.Wait(0)).has_value(); }, 120s));
  EXPECT_EQ(*code, 0);

  ASSERT_TRUE(ui::RunUntil([&] {
    size_t n = 0;
    for (const auto& e : reports.Events()) n += e.event_code == "dt_imp_end";
    return n >= 3;
  }, 60s));
  std::vector<std::string> trail;
  for (const auto& e : reports.Events()) {
    if (e.Param("card_id") != "quit_install_card") continue;
    trail.push_back(e.event_code + " " + e.Param("element_id"));
    EXPECT_EQ(e.Param("source_card_id"), "none_card");
    EXPECT_EQ(e.Param("error_code"), "101");
  }
  // The events travel separately, so their order on the wire is not the order they were raised in.
  std::sort(trail.begin(), trail.end());
  EXPECT_EQ(trail, (std::vector<std::string>{"dt_clck confirm_btn", "dt_imp cancel_btn", "dt_imp close_btn",
                                              "dt_imp confirm_btn", "dt_imp_end cancel_btn", "dt_imp_end close_btn",
                                              "dt_imp_end confirm_btn"}));
  bool refused = false;
  for (const auto& e : reports.Events()) refused |= e.event_code == "dt_error" && e.Param("error_code") == "101";
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace kestrio::test
