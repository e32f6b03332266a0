/*
 * Checks how the virtualization state is asked from a kernel driver through a temporary service,
 * and what such a probe leaves behind. The fixture sets up a machine where the probe succeeds; a
 * test then alters one part of it, runs the query with a cache and looks at the returned state,
 * the VtState value in the registry and any remaining service entry. A cache holds the result of
 * one probe, failures included, so a test that wants another probe needs another cache. The last
 * test calls the service, device and privilege functions directly, without the query.
 */
#include "env/vt_driver_probe.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

using kestrio::test::TestSysroot;

namespace {

// Describes one driver for the machine file: the device it offers, the control code it takes, the
// input it expects and its answer. A different `input` makes the driver turn down the guard code
// that the query sends.
nlohmann::json Driver(uint32_t answer, uint32_t input = env::kVtGuardCode) {
  return {{"device", std::string(env::kVtDeviceName)},
          {"control_code", env::kVtControlCode},
          {"input", input},
          {"answer", answer}};
}

// A machine whose service manager knows the driver; the driver file sits in the store component's
// folder unless told otherwise.
class VtDriverTest : public ::testing::Test {
 protected:
  // The path layout has to be filled first, because PlaceDriverFile takes the driver's folder from
  // it.
  void SetUp() override {
    PathsConfig::Instance().Init(u"Kestrio");
    root_.SetMachine("elevated", true);
    SetDriver(Driver(env::kVtAnswerOn));
    PlaceDriverFile();
  }
  // Replaces the whole service manager entry, so a second call swaps the answer, and a call after
  // the entry was set to null brings the manager back.
  void SetDriver(const nlohmann::json& driver) {
    root_.SetMachine("service_manager", {{"drivers", {{std::string(env::kVtDriverFile), driver}}}});
  }
  void PlaceDriverFile() {
    kestrio::test::WriteFile(root_.Native(utils::WideToUtf8(DriverPath())), "driver");
  }
  static std::u16string DriverPath() {
    return PathsConfig::Instance().ComponentDir(ComponentType::kStore) + u"\\cpuinfo_signed.sys";
  }
  // No value means that nothing was written, which differs from a written -1: that one reads back
  // as 64 one bits.
  static std::optional<uint64_t> StoredState() {
    return utils::RegReadQword(HKEY_LOCAL_MACHINE, PathsConfig::Instance().product_key(), u"VtState");
  }
  static bool ServiceExists() { return probe::OpenService(env::kVtServiceName) == 0; }

  TestSysroot root_;
};

}  // namespace

TEST_F(VtDriverTest, TheDriversAnswerDecidesTheState) {
  struct Case {
    uint32_t answer;
    int32_t state;
    uint64_t stored;
  };
  // The answer is compared as a whole and not bit by bit: 0x3000 contains both 0x2000 and 0x1000
  // and still gives -1, as 0 does.
  const Case cases[] = {{0x2000, 1, 1}, {0x1000, 0, 0}, {0x3000, -1, 0xFFFFFFFFFFFFFFFFull}, {0, -1, ~0ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    SetDriver(Driver(c.answer));
    // A new cache per case; with a shared one the first answer would be returned for the rest.
    env::VtDriverCache cache;
    EXPECT_EQ(env::QueryVtStateByDriver(cache), c.state);
    EXPECT_EQ(cache.state, c.state);
    EXPECT_EQ(StoredState(), c.stored);
    EXPECT_FALSE(ServiceExists());  // removed after the answer
    EXPECT_FALSE(probe::PrivilegeEnabled(env::kVtPrivilege));
  }
}

TEST_F(VtDriverTest, OneProbePerCache) {
  env::VtDriverCache cache;
  EXPECT_EQ(env::QueryVtStateByDriver(cache), 1);
  SetDriver(Driver(env::kVtAnswerOff));
  // The driver would now answer off, so a 1 can only come from the cache.
  EXPECT_EQ(env::QueryVtStateByDriver(cache), 1);
  EXPECT_EQ(StoredState(), 1u);

  // A failure is not repeated either.
  root_.SetMachine("service_manager", nullptr);
  env::VtDriverCache failed;
  EXPECT_EQ(env::QueryVtStateByDriver(failed), -1);
  SetDriver(Driver(env::kVtAnswerOff));
  EXPECT_EQ(env::QueryVtStateByDriver(failed), -1);
  // Still the 1 of the first cache: a probe that fails this early does not overwrite an older
  // stored state.
  EXPECT_EQ(StoredState(), 1u);

  // Callers on several threads share the one probe.
  env::VtDriverCache shared;
  std::vector<std::thread> threads;
  // -9 is no state the query returns here, so a slot left unfilled would show. The vector has its
  // full size before the threads start, and each thread writes only its own element.
  std::vector<int32_t> got(4, -9);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = env::QueryVtStateByDriver(shared); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, std::vector<int32_t>(4, 0));
}

TEST_F(VtDriverTest, FailuresBeforeTheAnswerWriteNothing) {
  struct Case {
    const char* name;
    nlohmann::json machine_change;  // merged into machine.json
    bool entry_remains;
  };
  // The flag tells how far the probe got: the first two cases fail before a service entry is made,
  // the last two after it.
  const Case cases[] = {
      {"no service manager on this machine", {{"service_manager", nullptr}}, false},
      {"not elevated", {{"elevated", false}}, false},
      {"driver not loadable here", {{"service_manager", {{"drivers", nlohmann::json::object()}}}}, true},
      {"driver without its device", {{"service_manager", {{"drivers", {{"cpuinfo_signed.sys", {{"device", "\\\\.\\Other"}}}}}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Service entries live under this key, so one left by the previous case would falsify the
    // check for a remaining entry; the product key is cleared likewise because it holds VtState.
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, u"SYSTEM");
    utils::RegDeleteTree(HKEY_LOCAL_MACHINE, PathsConfig::Instance().product_key());
    root_.SetMachine("elevated", true);
    SetDriver(Driver(env::kVtAnswerOn));
    for (auto it = c.machine_change.begin(); it != c.machine_change.end(); ++it) root_.SetMachine(it.key(), it.value());
    env::VtDriverCache cache;
    EXPECT_EQ(env::QueryVtStateByDriver(cache), -1);
    EXPECT_FALSE(StoredState().has_value());
    EXPECT_FALSE(probe::PrivilegeEnabled(env::kVtPrivilege));
    // The machine is made usable again before the lookup, so that a false means there is no entry
    // and not that the service manager could not be asked.
    root_.SetMachine("elevated", true);
    SetDriver(Driver(env::kVtAnswerOn));
    EXPECT_EQ(ServiceExists(), c.entry_remains);  // left for the next probe to remove
  }
}

TEST_F(VtDriverTest, AMissingDriverFileLeavesTheEntryForTheNextProbe) {
  std::filesystem::remove(root_.Native(utils::WideToUtf8(DriverPath())));
  env::VtDriverCache first;
  EXPECT_EQ(env::QueryVtStateByDriver(first), -1);
  EXPECT_FALSE(StoredState().has_value());
  EXPECT_TRUE(ServiceExists());

  // The next probe (a new process's cache) removes it first and then succeeds.
  PlaceDriverFile();
  // The first cache already holds -1 and would return it without looking at the file that is now
  // in place.
  env::VtDriverCache second;
  EXPECT_EQ(env::QueryVtStateByDriver(second), 1);
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverTest, ALeftoverServiceIsRemovedBeforeTheNewOne) {
  // A crashed run left an entry pointing at a file that is gone, and it still runs.
  probe::ServiceConfig old;
  old.display_name = "GET_VT";
  old.binary_path = "C:\\old\\cpuinfo_signed.sys";
  ASSERT_EQ(probe::CreateService(env::kVtServiceName, old), 0u);
  // The order matters: the file is there while the service starts and is taken away only
  // afterwards, which leaves a running service without its file.
  kestrio::test::WriteFile(root_.Native("C:\\old\\cpuinfo_signed.sys"), "old driver");
  ASSERT_EQ(probe::StartService(env::kVtServiceName), 0u);
  std::filesystem::remove(root_.Native("C:\\old\\cpuinfo_signed.sys"));

  env::VtDriverCache cache;
  EXPECT_EQ(env::QueryVtStateByDriver(cache), 1);
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverTest, TheDriverGetsTheGuardCode) {
  // The driver expects another number than the one the query sends, so the call reaches it and is
  // refused. Unlike the earlier failures, this one is stored and the service is cleaned up.
  SetDriver(Driver(env::kVtAnswerOn, env::kVtGuardCode + 1));
  env::VtDriverCache cache;
  EXPECT_EQ(env::QueryVtStateByDriver(cache), -1);
  EXPECT_EQ(StoredState(), ~0ull);  // the call was made, so its -1 is written
  EXPECT_FALSE(ServiceExists());
}

TEST_F(VtDriverTest, WriteVtStateSignExtends) {
  EXPECT_TRUE(env::WriteVtState(-1));
  // The 32-bit -1 is widened with its sign; without that the value would read 0x00000000FFFFFFFF.
  EXPECT_EQ(StoredState(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(env::WriteVtState(1));
  EXPECT_EQ(StoredState(), 1u);
}

// Walks one service through its states: absent, created but stopped, running, stopped again and
// deleted. A call that does not fit the current state has its own error code, so the order of the
// lines is part of the test.
TEST_F(VtDriverTest, ServiceManagerStandIn) {
  probe::ServiceConfig config;
  config.display_name = "X";
  config.binary_path = utils::WideToUtf8(DriverPath());
  EXPECT_EQ(probe::OpenService("X"), probe::kErrorServiceDoesNotExist);
  EXPECT_EQ(probe::StartService("X"), probe::kErrorServiceDoesNotExist);
  ASSERT_EQ(probe::CreateService("X", config), 0u);
  EXPECT_EQ(probe::CreateService("x", config), probe::kErrorServiceExists);  // names ignore case
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\X", u"ImagePath", u""),
            DriverPath());
  EXPECT_EQ(probe::StopService("X"), probe::kErrorServiceNotActive);
  // The device exists only while its service runs, so opening it before the start finds nothing.
  EXPECT_EQ(probe::OpenDevice(env::kVtDeviceName, nullptr), probe::kErrorFileNotFound);
  EXPECT_EQ(probe::StartService("X"), 0u);
  EXPECT_EQ(probe::StartService("X"), probe::kErrorServiceAlreadyRunning);
  probe::DeviceHandle dev;
  ASSERT_EQ(probe::OpenDevice(env::kVtDeviceName, &dev), 0u);
  uint32_t out = 0;
  EXPECT_EQ(probe::DeviceControl(dev, env::kVtControlCode + 4, env::kVtGuardCode, &out), probe::kErrorInvalidFunction);
  EXPECT_EQ(probe::DeviceControl(dev, env::kVtControlCode, env::kVtGuardCode, &out), 0u);
  EXPECT_EQ(out, env::kVtAnswerOn);
  EXPECT_EQ(probe::StopService("X"), 0u);
  // The handle was opened while the service ran; stopping the service makes it useless although it
  // was never closed.
  EXPECT_EQ(probe::DeviceControl(dev, env::kVtControlCode, env::kVtGuardCode, &out), probe::kErrorFileNotFound);
  EXPECT_EQ(probe::DeleteService("X"), 0u);
  EXPECT_EQ(probe::DeleteService("X"), probe::kErrorServiceDoesNotExist);
  // The name becomes a registry key, as the ImagePath check shows, and there a backslash would
  // separate two levels.
  EXPECT_EQ(probe::CreateService("a\\b", config), probe::kErrorInvalidParameter);

  EXPECT_TRUE(probe::AdjustPrivilege("SeDebugPrivilege", true));
  EXPECT_TRUE(probe::PrivilegeEnabled("SeDebugPrivilege"));
  EXPECT_TRUE(probe::AdjustPrivilege("SeDebugPrivilege", false));
  EXPECT_FALSE(probe::PrivilegeEnabled("SeDebugPrivilege"));
  EXPECT_FALSE(probe::AdjustPrivilege("Debug", true));
}
