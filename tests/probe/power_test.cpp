/*
 * Builds small imitation sysfs trees and checks how QuerySystemPowerStatus turns them into a
 * status record. One test walks a table of supplies, each case in its own root; the other leaves
 * the power_supply folder out and expects no answer at all. An empty folder is therefore a valid
 * machine without a battery, while a missing one is a failure.
 */
#include <gtest/gtest.h>

#include "platform/probe/probe.h"
#include "support/host_tree.h"
#include "support/test_sysroot.h"

namespace {

using kestrio::test::HostTree;
using kestrio::test::TestSysroot;
using Files = std::map<std::string, std::string>;

// One folder under power_supply: its name, and a map from attribute file name to content.
struct Supply {
  std::string name;
  Files files;
};

TEST(Power, SysfsPowerSupplies) {
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool low_power_profile;
    probe::SystemPowerStatus want;
  };
  const Files ac_on{{"type", "Mains"}, {"online", "1"}};
  const Files ac_off{{"type", "Mains"}, {"online", "0"}};
  // The discharging case with energy values works out as 30000000 / 60000000 = 50 percent and
  // 30000000 / 15000000 = 2 hours, or 7200 seconds; the minus sign on power_now must not matter.
  // With neither a time file nor energy figures, the time stays unknown. An online USB supply
  // counts as line power just as Mains does, and a battery with scope Device must not pull the 100
  // percent down to its own 10. A battery with present 0 gives the same result as having none.
  const std::vector<Case> cases = {
      {"desktop", {}, false, {1, 128, 255, 0, probe::kPowerTimeUnknown, probe::kPowerTimeUnknown}},
      {"charging on mains",
       {{"AC", ac_on},
        {"BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", "Charging"}, {"capacity", "40"},
                  {"time_to_full_now", "3600"}}}},
       false,
       {1, 8, 40, 0, probe::kPowerTimeUnknown, 3600}},
      {"discharging, time from energy over power",
       {{"AC", ac_off},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "30000000"},
                  {"energy_full", "60000000"}, {"power_now", "-15000000"}}}},
       true,
       {0, 0, 50, 1, 7200, probe::kPowerTimeUnknown}},
      {"discharging without a time",
       {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "3"}}}},
       false,
       {0, 4, 3, 0, probe::kPowerTimeUnknown, probe::kPowerTimeUnknown}},
      {"full on a USB-C charger, mouse battery ignored",
       {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}}},
        {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "10"}}}},
       false,
       {1, 1, 100, 0, probe::kPowerTimeUnknown, probe::kPowerTimeUnknown}},
      {"battery slot empty",
       {{"AC", ac_on}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
       false,
       {1, 128, 255, 0, probe::kPowerTimeUnknown, probe::kPowerTimeUnknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSysroot root;
    HostTree tree(root.path() / "host");
    // Created even when a case has no supplies; otherwise "desktop" would hit the missing-folder
    // failure instead of reporting a machine without a battery.
    std::filesystem::create_directories(tree.roots().sys / "class" / "power_supply");
    for (const auto& s : c.supplies) tree.AddPowerSupply(s.name, s.files);
    if (c.low_power_profile) tree.Write("sys/firmware/acpi/platform_profile", "low-power\n");
    auto s = probe::QuerySystemPowerStatus(tree.roots());
    // Guards the dereferences below; a failure here ends the whole test, so later cases do not
    // run.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ac_line_status, c.want.ac_line_status);
    EXPECT_EQ(s->battery_flag, c.want.battery_flag);
    EXPECT_EQ(s->battery_life_percent, c.want.battery_life_percent);
    EXPECT_EQ(s->system_status_flag, c.want.system_status_flag);
    EXPECT_EQ(s->battery_life_time, c.want.battery_life_time);
    EXPECT_EQ(s->battery_full_life_time, c.want.battery_full_life_time);
  }
}

TEST(Power, NoPowerSupplyFolderIsAFailedCall) {
  TestSysroot root;
  HostTree tree(root.path() / "host");
  EXPECT_EQ(probe::QuerySystemPowerStatus(tree.roots()), std::nullopt);
}

}  // namespace
