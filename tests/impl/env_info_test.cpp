// The environment record: its JSON form, the memory rule, the store's pre-download switch, the
// facts read on every call and the machine facts gathered once per process.

#include "impl/env_info.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probes.h"
#include "env/vt_driver_probe.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;
// The machine-wide product key. The call part reads `main_version` from its Version value and
// `media_channel` from its ChannelId.
constexpr std::u16string_view kProductKey = u"SOFTWARE\\Zanthem\\Kestrio";

// Stores a value with a freely chosen type and byte count, so tests can plant data of the wrong
// type or length. A failed ASSERT ends only this helper, and the calling test goes on.
void SetRaw(registry::HKEY hive, std::u16string_view sub, std::u16string_view name, uint32_t type,
            std::vector<uint8_t> data) {
  registry::HKEY k{};
  ASSERT_EQ(registry::CreateKey(hive, sub, registry::KEY_ALL_ACCESS, &k), registry::ERROR_SUCCESS);
  ASSERT_EQ(registry::SetValue(k, name, type, data), registry::ERROR_SUCCESS);
  registry::CloseKey(k);
}

// Lays the number out with the lowest byte first, as a REG_QWORD is stored. 1 << 32 becomes 00 00
// 00 00 01 00 00 00, so its first four bytes are zero.
std::vector<uint8_t> Qword(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

class EnvInfoTest : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture's members before it calls SetUp, so `root_` already exists when
  // the paths are initialised.
  void SetUp() override { PathsConfig::Instance().Init(u"Kestrio"); }

  TestSysroot root_;
};

TEST(EnvInfoRecord, DefaultsAndJsonForm) {
  // The keys stand in alphabetical order because nlohmann::json keeps objects sorted, so a new
  // field has to be inserted here by name and not by its place in the struct. The states start at
  // -2, which keeps "not filled" apart from the answers 0 and 1.
  EXPECT_EQ(nlohmann::json(EnvInfo{}).dump(),
            R"({"architecture":"","client_type":-1,"cpu_core_number":0,"cpu_model":"","cpu_vendor":"",)"
            R"("graphics_model":"","graphics_vendor":"","guid":"","hyperv_state":-2,"image_version":"",)"
            R"("is_auto_pre_download":0,"is_open_market":0,"kestrio_version":"","locale":"","login_openid":"",)"
            R"("login_type":"","main_version":"","max_disk_size":0,"media_channel":"","oem_type":0,)"
            R"("pdr_install_time":0,"pdr_open_time":0,"physical_memory":0,"quor_version":"","region":"",)"
            R"("system_version":"","vorel":"","vt_state":-2})");

  EnvInfo e;
  e.cpu_model = "\xe8\x8b\xb1\xe7\x89\xb9\xe5\xb0\x94 Core";  // UTF-8, written unescaped
  // The largest unsigned value and, below, 2^63 do not fit a signed 64-bit integer. Passing
  // through one on the way to JSON would print them as negative numbers.
  e.max_disk_size = UINT64_MAX;
  e.pdr_install_time = uint64_t{1} << 63;
  e.pdr_open_time = 1734567890123;
  e.physical_memory = 16;
  e.vt_state = 1;
  const nlohmann::json j = e;
  EXPECT_EQ(j.size(), 28u);
  // `is_number_unsigned` holds only for numbers stored as unsigned, while `is_number_integer`
  // accepts both kinds, so these checks pin the storage type as well as the value.
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  EXPECT_TRUE(j["pdr_install_time"].is_number_unsigned());
  EXPECT_TRUE(j["pdr_open_time"].is_number_unsigned());
  EXPECT_TRUE(j["client_type"].is_number_integer());
  const std::string text = j.dump(-1, ' ', false);
  EXPECT_NE(text.find("\"cpu_model\":\"\xe8\x8b\xb1\xe7\x89\xb9\xe5\xb0\x94 Core\""), std::string::npos);
  // The comma closes the pattern, so a longer number that merely begins with these digits would
  // not match.
  EXPECT_NE(text.find("\"max_disk_size\":18446744073709551615,"), std::string::npos);
  EXPECT_NE(text.find("\"pdr_install_time\":9223372036854775808,"), std::string::npos);
  EXPECT_NE(text.find("\"pdr_open_time\":1734567890123,"), std::string::npos);
}

TEST(EnvInfoRecord, PhysicalMemoryRule) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    std::optional<uint64_t> installed_kib;
    std::optional<uint64_t> total_bytes;
    int32_t want;
  } cases[] = {
      {16777216, 1, 16},               // installed: whole GiB
      {8388607, 1, 7},                 // rounded down
      {0, 7 * kGiB + kGiB / 2, 8},     // installed gives 0: total, rounded up
      {std::nullopt, 7 * kGiB + kGiB / 2, 8},
      {std::nullopt, 8 * kGiB, 8},
      {std::nullopt, 1, 1},
      {std::nullopt, std::nullopt, 0},
  };
  // Installed memory wins when it is non-zero: 16777216 KiB / 1048576 = 16, although the one-byte
  // total alone would give 1. 8388607 KiB is one KiB short of 8 GiB and gives 7. The fallback
  // total rounds the other way, so 7.5 GiB gives 8 and a single byte gives 1.
  for (const auto& c : cases) EXPECT_EQ(env_info::PhysicalMemoryGiB(c.installed_kib, c.total_bytes), c.want);
}

TEST_F(EnvInfoTest, PreDownloadSwitchTakesOnlyQwords) {
  const std::u16string key = PathsConfig::Instance().StoreSettingsKey();
  // The switch counts as on until a usable value says otherwise, so a missing key gives 1.
  EXPECT_EQ(GetPreDownloadSwitch(), 1);  // no key
  struct Case {
    uint32_t type;
    std::vector<uint8_t> data;
    int32_t want;
  } cases[] = {
      {registry::REG_DWORD, {0, 0, 0, 0}, 1},
      {registry::REG_QWORD, Qword(0), 0},
      {registry::REG_QWORD, Qword(uint64_t{1} << 32), 0},  // low 32 bits
      {registry::REG_QWORD, Qword(0x1'0000'0005), 5},
      {registry::REG_QWORD, Qword(0xFFFFFFFF), -1},
      {registry::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0, 0}, 1},  // larger than 8 bytes
      {registry::REG_SZ, {'0', 0}, 1},
  };
  // Each pass overwrites the same value, type included. A REG_DWORD of 0 still yields the default
  // 1 because the type differs. For a REG_QWORD the low 32 bits are taken as signed: 0x100000005
  // gives 5 and 0xFFFFFFFF gives -1.
  for (const auto& c : cases) {
    SetRaw(registry::HKEY_CURRENT_USER, key, u"PreDownloadSwitch", c.type, c.data);
    EXPECT_EQ(GetPreDownloadSwitch(), c.want) << c.type << " " << c.data.size();
  }
}

TEST_F(EnvInfoTest, CallPartReadsTheInstallationNow) {
  root_.SetMachine("locale", "zh_cn.UTF-8");
  EnvInfo e;
  // The clock is read on both sides of the call, so a folder created inside it must carry a time
  // between the two readings.
  const time_t before = std::time(nullptr);
  env_info::FillCallPart(e);
  const time_t after = std::time(nullptr);
  EXPECT_EQ(e.client_type, -1);
  EXPECT_EQ(e.oem_type, 0);
  EXPECT_EQ(e.quor_version, "1.0.0.0");  // the layout's default for a component not installed
  EXPECT_EQ(e.main_version, "1.0.0.0");
  EXPECT_EQ(e.media_channel, "2000");
  EXPECT_EQ(e.login_openid, "");
  EXPECT_EQ(e.login_type, "");
  EXPECT_EQ(e.vorel, "");  // no device-identity library here
  EXPECT_EQ(e.region, "CN");
  EXPECT_EQ(e.is_auto_pre_download, 1);
  EXPECT_EQ(e.pdr_open_time, 0u);
  EXPECT_EQ(e.hyperv_state, env::GetHyperVState());
  EXPECT_EQ(e.vt_state, env::GetVtState());
  // The install folder was made by this call, so its creation time is now (exact UTC).
  struct statx st {};
  const std::string install = sysroot::ToNative(PathsConfig::Instance().InstallPath()).string();
  ASSERT_EQ(::statx(AT_FDCWD, install.c_str(), 0, STATX_BTIME, &st), 0);
  // `statx` can succeed without supplying a creation time. The mask tells whether `stx_btime` was
  // really filled, and the expected result depends on that.
  if (st.stx_mask & STATX_BTIME) {
    // One second of slack on either side covers rounding to whole seconds and file timestamps that
    // come from a coarser clock than `time`.
    EXPECT_GE(e.pdr_install_time, static_cast<uint64_t>(before) - 1);
    EXPECT_LE(e.pdr_install_time, static_cast<uint64_t>(after) + 1);
  } else {
    EXPECT_EQ(e.pdr_install_time, 0u);  // the file system keeps no creation time
  }

  // Written values are read on the next call.
  ASSERT_TRUE(PathsConfig::Instance().SetClientType(3));
  // Each component has its own key, and the Version under it feeds a different field: store to
  // `kestrio_version`, box to `quor_version`, image to `image_version`.
  const std::u16string store_key = PathsConfig::Instance().RegKey(ComponentType::kStore);
  const std::u16string box_key = PathsConfig::Instance().RegKey(ComponentType::kBox);
  const std::u16string image_key = PathsConfig::Instance().RegKey(ComponentType::kImage);
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, store_key, u"Version", u"5.1.0.100"));
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, box_key, u"Version", u"2.0.1"));
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, image_key, u"Version", u"9.0"));
  ASSERT_TRUE(utils::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"3.2.1.0"));
  // The channel is stored as a number but reported as text, so 2999 must come back as "2999" in
  // place of the earlier "2000".
  ASSERT_TRUE(utils::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"ChannelId", 2999));
  // The launch time sits under the same store key path as the version, but in the current user's
  // hive and not the machine's.
  ASSERT_TRUE(utils::RegWriteQword(HKEY_CURRENT_USER, store_key, u"AppStoreLaunchTime", 1734567890123));
  SetRaw(registry::HKEY_CURRENT_USER, PathsConfig::Instance().StoreSettingsKey(), u"PreDownloadSwitch",
         registry::REG_QWORD, Qword(0));
  root_.SetMachine("locale", "fr");
  // The same record is filled again, so these checks also prove that values from the first call
  // are overwritten.
  env_info::FillCallPart(e);
  EXPECT_EQ(e.client_type, 3);
  EXPECT_EQ(e.kestrio_version, "5.1.0.100");
  EXPECT_EQ(e.quor_version, "2.0.1");
  EXPECT_EQ(e.image_version, "9.0");
  EXPECT_EQ(e.main_version, "3.2.1.0");
  EXPECT_EQ(e.media_channel, "2999");
  EXPECT_EQ(e.pdr_open_time, 1734567890123u);
  EXPECT_EQ(e.is_auto_pre_download, 0);
  EXPECT_EQ(e.region, "DEFAULT_VALUE");

  // A launch time of another type is not a time.
  SetRaw(registry::HKEY_CURRENT_USER, store_key, u"AppStoreLaunchTime", registry::REG_DWORD, {1, 0, 0, 0});
  // `e` still holds 1734567890123 from the previous call. The 0 below shows that an unusable value
  // resets the field and does not leave the old time in place.
  env_info::FillCallPart(e);
  EXPECT_EQ(e.pdr_open_time, 0u);
}

TEST_F(EnvInfoTest, WindowsSevenAsksTheDriverOnlyWithVirtualisationSupport) {
  root_.SetMachine("windows7", true);
  EnvInfo e;
  env_info::FillCallPart(e);
  // The expectation depends on the host's processor, so both outcomes are covered. Without support
  // the state is 0.
  if (env::GetVtSupport() != 1) {
    EXPECT_EQ(e.vt_state, 0);
  } else {
    // The driver's answer, kept for the process: the next call gives the same state.
    EXPECT_NE(e.vt_state, -2);
    const int32_t first = e.vt_state;
    env_info::FillCallPart(e);
    EXPECT_EQ(e.vt_state, first);
  }
  // With the flag off, the state has to come from `GetVtState` again, even though a driver answer
  // may have been kept by the calls above.
  root_.SetMachine("windows7", false);
  env_info::FillCallPart(e);
  EXPECT_EQ(e.vt_state, env::GetVtState());
}

TEST_F(EnvInfoTest, OpenMarketWhileTheStoreClientRuns) {
  const fs::path store = root_.path() / "bin" / "KestrioStore.exe";
  fs::create_directories(store.parent_path());
  fs::copy_file(FixturePath("LongNamedTestHelper.exe"), store);
  ::setenv("HELPER_SLEEP_MS", "20000", 1);
  auto r = process::Start(sysroot::FromNative(store), "", false);
  ::unsetenv("HELPER_SLEEP_MS");
  ASSERT_EQ(r.error, 0u);
  auto h = process::OpenProcess(r.pid);
  EnvInfo e;
  env_info::FillCallPart(e);
  EXPECT_EQ(e.is_open_market, 1);
  h.Terminate();
  h.WaitForExit(10000);
}

TEST_F(EnvInfoTest, MachinePartFromTheProbes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  root_.SetMachine("locale", "zh_CN.UTF-8");
  // The total of 7.5 GiB rounds up to the 8 expected below. The available amount is set to 1 GiB
  // so that mixing up the two would show.
  root_.SetMachine("memory_total_bytes", 7 * kGiB + kGiB / 2);
  root_.SetMachine("memory_available_bytes", kGiB);
  fs::create_directories(root_.path() / "drive_c");
  fs::create_directories(root_.path() / "drive_d");
  // Both drives are fixed and not USB, and their free space differs, so 21 GiB can only have come
  // from D.
  root_.WriteDrives({{"C", {{"path", "drive_c"}, {"fs", "NTFS"}, {"fixed", true}, {"usb", false}, {"free_bytes", 5 * kGiB}}},
                     {"D", {{"path", "drive_d"}, {"fs", "NTFS"}, {"fixed", true}, {"usb", false}, {"free_bytes", 21 * kGiB}}}});
  EnvInfo e;
  env_info::FillMachinePart(e);
  EXPECT_EQ(e.architecture, env::GetArchitecture());
  EXPECT_EQ(e.cpu_core_number, static_cast<int32_t>(std::thread::hardware_concurrency()));
  EXPECT_EQ(e.locale, "zh-CN");
  EXPECT_EQ(e.physical_memory, 8);
  EXPECT_EQ(e.system_version, env::GetOsVersion());
  EXPECT_EQ(e.max_disk_size, 21 * kGiB);  // the data drive's free bytes
  int32_t vendor = 0;
  std::string model;
  env::GetCpuInfo(vendor, model);
  const std::set<std::string> vendors = {"Unknown", "Intel", "AMD", "Other"};
  EXPECT_EQ(vendors.count(e.cpu_vendor), 1u) << e.cpu_vendor;
  EXPECT_EQ(e.cpu_model, model);
  // After the detector's fetch: its normalised vendor and its OpenGL renderer.
  const GraphicInfo gpu = GraphicInfoDetector::Instance().Info();
  EXPECT_TRUE(gpu.fetched);
  EXPECT_EQ(e.graphics_vendor, gpu.vendor);
  EXPECT_EQ(e.graphics_model, gpu.opengl_renderer);
  EXPECT_EQ(e.guid, ReportingDeviceId());
  EXPECT_TRUE(std::regex_match(e.guid, std::regex("[0-9a-f]{32}"))) << e.guid;
  // Fields of the call part keep their defaults here.
  EXPECT_EQ(e.client_type, -1);
  EXPECT_EQ(e.vt_state, -2);
  EXPECT_EQ(e.hyperv_state, -2);
}

TEST_F(EnvInfoTest, MachinePartIsGatheredOncePerProcess) {
  std::vector<EnvInfo> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so the results need no lock. The simultaneous calls test that the first gathering
  // happens once.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = GetEnvInfo(); });
  for (auto& t : threads) t.join();
  // Whether a store client runs is read from the host's process list on every call, and other
  // tests start processes of that name at any moment: that one fact is left out of the comparison.
  const auto without_host_processes = [](const EnvInfo& e) {
    nlohmann::json j = e;
    j.erase("is_open_market");
    return j.dump();
  };
  const std::string first = without_host_processes(seen[0]);
  for (const auto& e : seen) EXPECT_EQ(without_host_processes(e), first);

  // Later machine changes do not reach the record; installation changes do.
  const EnvInfo before = seen[0];
  // The machine part may already have been gathered by an earlier test in this process, so its
  // locale is not known here. The new one is picked to differ from whatever was recorded.
  root_.SetMachine("locale", before.locale == "de-DE" ? "fr_FR" : "de_DE");
  // One byte above 1 TiB would round up to 1025 GiB by the total-memory rule, far from a likely
  // recorded size.
  root_.SetMachine("memory_total_bytes", (uint64_t{1} << 40) + 1);
  root_.SetMachine("memory_available_bytes", 1);
  ASSERT_TRUE(PathsConfig::Instance().SetClientType(7));
  const EnvInfo after = GetEnvInfo();
  EXPECT_EQ(after.locale, before.locale);
  EXPECT_EQ(after.physical_memory, before.physical_memory);
  EXPECT_EQ(after.guid, before.guid);
  EXPECT_EQ(after.client_type, 7);
}

}  // namespace
}  // namespace kestrio::test
