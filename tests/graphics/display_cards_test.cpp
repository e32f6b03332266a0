/*
 * Checks the graphics code from the outside, with inputs built under a temporary folder so that
 * results don't depend on the machine's own cards. Vendor and device names are looked up in a
 * small PCI id list. A fake /sys and /proc tree, a modules folder and that same list then feed the
 * card listing, whose cards are checked field by field and through the name helpers. The report
 * tests build their cards by hand or pass none, so they don't need the tree. One lookup test does
 * read the list installed on the host and fails if it is absent.
 */
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/graphics/graphics.h"
#include "support/drm_cards.h"
#include "support/host_tree.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::AddDrmCard;
using kestrio::test::HostTree;
using kestrio::test::TestSysroot;

namespace {

const fs::path kSystemPciIds = "/usr/share/misc/pci.ids";

// A small list in the file's layout: vendors, their devices, subsystems, and the class list.
constexpr const char* kPciIds =
    "# comment\n"
    "1234  First Vendor\n"
    "\t0001  Device One\n"
    "\t\t1234 0002  Subsystem that looks like a device\n"
    "\t0002  Device Two\n"
    "10de  NVIDIA Corporation\n"
    "\t2484  GA104 [GeForce RTX 3070]\n"
    "8086  Intel Corporation\n"
    "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
    "C 03  Display controller\n"
    "\t0000  VGA compatible controller\n";

}  // namespace

// Each row checks vendor and device apart, because a known vendor with an unknown device must
// still give the vendor's name and an empty device name.
TEST(PciIds, NamesFromTheListLayout) {
  TestSysroot root;
  const fs::path ids = root.path() / "pci.ids";
  kestrio::test::WriteFile(ids, kPciIds);
  struct Case {
    uint16_t vendor, device;
    const char* want_vendor;
    const char* want_device;
  };
  const Case cases[] = {
      {0x1234, 0x0001, "First Vendor", "Device One"},
      {0x1234, 0x0002, "First Vendor", "Device Two"},  // the subsystem line above is not it
      {0x10de, 0x2484, "NVIDIA Corporation", "GA104 [GeForce RTX 3070]"},
      {0x10de, 0x9a49, "NVIDIA Corporation", ""},       // another vendor's device id
      {0x8086, 0x9a49, "Intel Corporation", "TigerLake-LP GT2 [Iris Xe Graphics]"},
      {0x0300, 0x0000, "", ""},                          // the class list is not a vendor list
      {0xabcd, 0x0001, "", ""},
  };
  for (const auto& c : cases) {
    // The ids print in decimal here, so a failing 0x10de row shows up as 4318.
    SCOPED_TRACE(std::to_string(c.vendor) + ":" + std::to_string(c.device));
    const graphics::PciNames n = graphics::LookUpPciIds(ids, c.vendor, c.device);
    EXPECT_EQ(n.vendor, c.want_vendor);
    EXPECT_EQ(n.device, c.want_device);
  }
  // A list that can't be found gives empty names, the same answer as an id that isn't listed.
  EXPECT_EQ(graphics::LookUpPciIds(root.path() / "missing.ids", 0x10de, 0x2484).vendor, "");
}

TEST(PciIds, TheSystemListNamesTheCommonMakers) {
  // Stops here when the list is absent, so the failure names the missing package instead of
  // showing several empty names.
  ASSERT_TRUE(fs::exists(kSystemPciIds)) << "the pci.ids package is not installed";
  EXPECT_EQ(graphics::LookUpPciIds(kSystemPciIds, 0x10de, 0x2484).vendor, "NVIDIA Corporation");
  EXPECT_EQ(graphics::LookUpPciIds(kSystemPciIds, 0x10de, 0x2484).device, "GA104 [GeForce RTX 3070]");
  EXPECT_EQ(graphics::LookUpPciIds(kSystemPciIds, 0x8086, 0x9a49).vendor, "Intel Corporation");
  // Only a part of the vendor name is matched, which leaves the list free to word the rest.
  EXPECT_NE(graphics::LookUpPciIds(kSystemPciIds, 0x1002, 0x73bf).vendor.find("AMD"), std::string::npos);
}

// The cards are written as 10, 1, 0, 2 and must come back by number. A plain text sort would put
// card10 before card2.
TEST(DisplayCards, CardsOfTheDrmClassInNumberOrder) {
  TestSysroot root;
  HostTree tree(root.path() / "host");
  tree.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // The vendor is in kPciIds but device 0009 is not, and there is no module. This card covers the
  // name built from half a match.
  AddDrmCard(tree, {.number = 10, .slot = "0000:03:00.0", .vendor_id = 0x1234, .device_id = 0x0009, .driver = "simple", .module = ""});
  AddDrmCard(tree, {.number = 1, .slot = "0000:01:00.0", .vendor_id = 0x10de, .device_id = 0x2484,
                    .driver = "nvidia", .module = "nvidia", .module_version = "535.154.05"});
  AddDrmCard(tree, {.number = 0, .slot = "0000:00:02.0", .vendor_id = 0x8086, .device_id = 0x9a49,
                    .driver = "i915", .module = "i915"});
  // No PCI ids and a slot that isn't a PCI address, so neither name can come from the list and the
  // driver's name has to stand in.
  AddDrmCard(tree, {.number = 2, .slot = "platform-gpu", .driver = "vc4", .module = "vc4"});
  // These two entries share the folder with the cards but are not cards. The count of four below
  // fails if either is taken for one.
  tree.Write("sys/class/drm/renderD128/dev", "226:128\n");
  tree.Write("sys/class/drm/version", "drm 1.1.0 20060810\n");
  // i915's module file, as modules.dep names it.
  const fs::path modules = root.path() / "modules";
  // The folder is named after the osrelease text without its newline. The path before each colon
  // is the module's own file, and those after it are what it depends on.
  kestrio::test::WriteFile(modules / "6.1.0-18-amd64/modules.dep",
                           "kernel/drivers/gpu/drm/vc4/vc4.ko.xz: kernel/a.ko\n"
                           "kernel/drivers/gpu/drm/i915/i915.ko.xz: kernel/drivers/gpu/drm/drm.ko.xz\n");
  // The 1234 bytes are the size expected back for card0, which shows that the path from
  // modules.dep was joined to the right folder.
  kestrio::test::WriteFile(modules / "6.1.0-18-amd64/kernel/drivers/gpu/drm/i915/i915.ko.xz", std::string(1234, 'x'));

  graphics::CardSources sources;
  sources.roots = tree.roots();
  sources.pci_ids = root.path() / "pci.ids";
  kestrio::test::WriteFile(sources.pci_ids, kPciIds);
  sources.modules_dir = modules;
  const auto cards = graphics::ListDisplayCards(sources);

  // Must be an ASSERT, since the lines below index up to cards[3].
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].node, "card0");
  EXPECT_EQ(cards[1].node, "card1");
  EXPECT_EQ(cards[2].node, "card2");
  EXPECT_EQ(cards[3].node, "card10");

  EXPECT_EQ(graphics::CardName(cards[0]), "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]");
  EXPECT_EQ(graphics::CardManufacturer(cards[0]), "Intel Corporation");
  EXPECT_EQ(cards[0].driver, "i915");
  EXPECT_EQ(cards[0].driver_version, "6.1.0-18-amd64");  // no version of its own: the kernel's
  ASSERT_TRUE(cards[0].driver_file_size.has_value());
  EXPECT_EQ(*cards[0].driver_file_size, 1234u);

  EXPECT_EQ(cards[1].vendor_id, 0x10de);
  EXPECT_EQ(cards[1].device_id, 0x2484);
  EXPECT_EQ(cards[1].driver_version, "535.154.05");
  EXPECT_FALSE(cards[1].driver_file_time.has_value());  // not in modules.dep

  EXPECT_EQ(graphics::CardName(cards[2]), "vc4");  // not on PCI
  EXPECT_EQ(graphics::CardManufacturer(cards[2]), "Unknown");
  // The missing device name is replaced by the id as four hex digits with leading zeros: 0x0009
  // becomes 0009.
  EXPECT_EQ(graphics::CardName(cards[3]), "First Vendor Device 0009");
  EXPECT_EQ(cards[3].module, "");

  // With no vendor name, device name or driver, only the two ids are left to make a name from.
  graphics::DisplayCard unknown;
  unknown.vendor_id = 0xabcd;
  unknown.device_id = 0x0001;
  EXPECT_EQ(graphics::CardName(unknown), "Device abcd:0001");

  // Only the sys root moves; the id list and modules are still there. A missing tree means an
  // empty list, not a failure.
  sources.roots.sys = root.path() / "no-sys";
  EXPECT_TRUE(graphics::ListDisplayCards(sources).empty());
}

TEST(DisplayReport, LayoutOfTheDisplayDevicesSection) {
  graphics::DisplayCard a;
  a.vendor_id = 0x10de;
  a.device_id = 0x2484;
  a.vendor_name = "NVIDIA Corporation";
  a.device_name = "GA104 [GeForce RTX 3070]";
  a.driver = "nvidia";
  a.driver_version = "535.154.05";
  a.driver_file_size = 1016528;
  a.driver_file_time = std::chrono::file_clock::now();
  // No ids, file size or file time, so this card must produce the fallback text "Unknown, 0
  // bytes".
  graphics::DisplayCard b;
  b.driver = "vc4";
  b.driver_version = "6.1.0\r\nCard name: injected";  // a value never makes a line of its own

  std::ostringstream out;
  graphics::WriteDisplayReport(out, {a, b});
  const std::string text = out.str();

  // The line breaks on both sides make this match a whole heading line, not the same words inside
  // another line.
  const size_t display = text.find("\r\nDisplay Devices\r\n");
  const size_t sound = text.find("\r\nSound Devices\r\n");
  ASSERT_NE(display, std::string::npos);
  ASSERT_NE(sound, std::string::npos);
  // If the heading were missing, find would return npos, the largest size_t, and this check would
  // fail too.
  EXPECT_LT(text.find("System Information"), display);
  EXPECT_LT(display, sound);
  // Labels are right-aligned to 20 columns before the colon: 11 spaces and the 9 letters of "Card
  // name" here, 8 and 12 for "Manufacturer".
  EXPECT_NE(text.find("           Card name: NVIDIA Corporation GA104 [GeForce RTX 3070]\r\n"), std::string::npos);
  EXPECT_NE(text.find("        Manufacturer: NVIDIA Corporation\r\n"), std::string::npos);
  EXPECT_NE(text.find("      Driver Version: 535.154.05\r\n"), std::string::npos);
  EXPECT_NE(text.find(" bytes\r\n"), std::string::npos);
  // The date before the comma is left out of the match because the file time is the moment the
  // test runs.
  EXPECT_NE(text.find(", 1016528 bytes\r\n"), std::string::npos);
  EXPECT_NE(text.find("    Driver Date/Size: Unknown, 0 bytes\r\n"), std::string::npos);
  // The carriage return and the line feed each became one space, hence the two spaces after 6.1.0.
  EXPECT_NE(text.find("      Driver Version: 6.1.0  Card name: injected\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\nCard name: injected"), std::string::npos);
}

TEST(DisplayReport, SavingReplacesALinkInsteadOfWritingThroughIt) {
  TestSysroot root;
  const fs::path victim = root.path() / "victim.txt";
  kestrio::test::WriteFile(victim, "keep me");
  const fs::path report = root.path() / "report.log";
  fs::create_symlink(victim, report);

  // An empty card list still makes a full report with its section headings, which the search below
  // relies on.
  ASSERT_TRUE(graphics::SaveDisplayReport(report, {}));
  EXPECT_EQ(kestrio::test::ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(report));
  EXPECT_NE(kestrio::test::ReadFile(report).find("Display Devices"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  // The mask keeps only the permission bits; the report must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second report replaces the first; nothing else is left in the folder.
  ASSERT_TRUE(graphics::SaveDisplayReport(report, {}));
  int files = 0;
  // rfind with position 0 is a prefix test, so a leftover such as report.log.tmp would be counted
  // as well, while victim.txt is not.
  for (const auto& e : fs::directory_iterator(root.path())) files += e.path().filename().string().rfind("report.log", 0) == 0;
  EXPECT_EQ(files, 1);
  // A folder that doesn't exist makes the save return false.
  EXPECT_FALSE(graphics::SaveDisplayReport(root.path() / "no-folder" / "r.log", {}));
}
