// The install toast on a real D-Bus session bus (dbus-run-session with a bus of our own, so that
// no notification service of the host can be activated) with the recording notification service
// of tests/support/fixtures/notify_service.cpp; and without a service or a bus. Each run is a
// toast_caller process, since the toast kit is set up once per process.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct ToastRun {
  std::vector<long long> ms;          // per ShowToast call
  std::vector<std::string> messages;  // the ShowToast log lines, without their prefix
  std::vector<json> calls;            // what the notification service recorded
  std::string output;
};

enum class Bus { kService, kHangingService, kNoService, kNone };

class ToastTest : public ::testing::Test {
 protected:
  ToastRun Show(Bus bus, const std::vector<std::string>& caller_args) {
    const fs::path config = root_.path() / "bus.conf";
    WriteFile(config, kBusConfig);
    const fs::path record = root_.path() / "notify_calls.jsonl";
    fs::remove(record);
    std::vector<std::string> args = {"--config-file=" + config.string(), "--"};
    if (bus == Bus::kService || bus == Bus::kHangingService) {
      args.push_back(FixturePath("notify_service").string());
      args.insert(args.end(), {"--record", record.string()});
      if (bus == Bus::kHangingService) args.push_back("--hang");
      args.push_back("--");
    }
    args.push_back(FixturePath("toast_caller").string());
    args.insert(args.end(), caller_args.begin(), caller_args.end());

    ProgramResult r;
    if (bus == Bus::kNone) {
      ScopedEnv env;
      env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string());
      env.Unset("DISPLAY");  // no bus to start on an X display either
      r = RunProgram(FixturePath("toast_caller"), caller_args, 120000);
    } else {
      r = RunProgram("/usr/bin/dbus-run-session", args, 120000);
    }
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(r.timed_out);
    ToastRun out;
    out.output = r.output;
    std::stringstream ss(r.output);
    fs::path log;
    for (std::string line; std::getline(ss, line);) {
      if (line.rfind("MS ", 0) == 0) out.ms.push_back(std::stoll(line.substr(3)));
      if (line.rfind("LOG ", 0) == 0) log = line.substr(4);
    }
    std::stringstream ls(ReadFile(log));
    for (std::string line; std::getline(ls, line);) {
      const size_t at = line.find("[ShowToast]: ");
      if (at != std::string::npos) out.messages.push_back(line.substr(at + 13));
    }
    if (!log.empty()) fs::remove(log);  // the log is appended to: the next run starts empty
    std::stringstream rs(ReadFile(record));
    for (std::string line; std::getline(rs, line);) out.calls.push_back(json::parse(line));
    return out;
  }

  static std::vector<json> Notifies(const ToastRun& r) {
    std::vector<json> out;
    for (const auto& c : r.calls)
      if (c["method"] == "Notify") out.push_back(c);
    return out;
  }
  static size_t Count(const ToastRun& r, const std::string& method) {
    size_t n = 0;
    for (const auto& c : r.calls) n += c["method"] == method;
    return n;
  }

  TestSysroot root_;
};

TEST_F(ToastTest, ReachesTheNotificationServiceWithTitleTextAndLongDuration) {
  const ToastRun run = Show(Bus::kService, {"正在安装 Pindora：Quibbin", "请稍候", "second", "text \"2\""});
  ASSERT_EQ(run.ms.size(), 2u) << run.output;
  EXPECT_TRUE(run.messages.empty()) << run.messages.front();
  const auto notes = Notifies(run);
  ASSERT_EQ(notes.size(), 2u) << run.output;
  const std::pair<const char*, const char*> shown[] = {{"正在安装 Pindora：Quibbin", "请稍候"}, {"second", "text \"2\""}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(notes[i]["app_name"], "ZanthemPindora安装器");
    EXPECT_EQ(notes[i]["summary"], shown[i].first);
    EXPECT_EQ(notes[i]["body"], shown[i].second);
    EXPECT_EQ(notes[i]["timeout"], 25000);
    EXPECT_EQ(notes[i]["hints"]["sound-name"], "message-new-instant");
    EXPECT_EQ(notes[i]["hints"]["desktop-entry"], "ZanthemPindora安装器");
  }
}

TEST_F(ToastTest, KitIsSetUpOncePerProcessAlsoForConcurrentFirstCalls) {
  // The kit asks the service who it is when it is set up; the library may ask again on its own
  // first toast. Three concurrent first calls ask no more often than one call does.
  const ToastRun one = Show(Bus::kService, {"a", "1"});
  const ToastRun three = Show(Bus::kService, {"--parallel", "a", "1", "b", "2", "c", "3"});
  EXPECT_GE(Count(one, "GetServerInformation"), 1u);
  EXPECT_EQ(Count(three, "GetServerInformation"), Count(one, "GetServerInformation"));
  EXPECT_EQ(Notifies(one).size(), 1u);
  EXPECT_EQ(Notifies(three).size(), 3u);
  EXPECT_TRUE(three.messages.empty());
}

TEST_F(ToastTest, WithoutServiceOrBusEveryCallOnlyLogsTheFailedSetUp) {
  for (Bus bus : {Bus::kNoService, Bus::kNone}) {
    SCOPED_TRACE(bus == Bus::kNone ? "no bus" : "no service");
    const ToastRun run = Show(bus, {"a", "1", "b", "2"});
    EXPECT_EQ(run.ms.size(), 2u) << run.output;
    EXPECT_EQ(run.messages, (std::vector<std::string>{"WinToast::initialize fail", "WinToast::initialize fail"}));
  }
}

TEST_F(ToastTest, ServiceThatNeverAnswersHoldsNoCallerLongerThanTheKitsWait) {
  const ToastRun run = Show(Bus::kHangingService, {"a", "1", "b", "2"});
  ASSERT_EQ(run.ms.size(), 2u) << run.output;
  // The bus itself would wait 25 s for an answer; the kit gives up well before.
  for (long long ms : run.ms) EXPECT_LT(ms, 20000);
  EXPECT_EQ(run.messages, (std::vector<std::string>{"showToast fail", "showToast fail"}));
  EXPECT_GE(Notifies(run).size(), 1u);
}

}  // namespace
}  // namespace kestrio::test
