/*
 * Tests how a device id comes about: which adapter address is picked, which disk strings are read,
 * and when a stored id is kept or a new one computed. The first two tests build fake sys and udev
 * trees below a temporary root and hand them to the probes as their roots. The profile tests skip
 * the probes and pass ready inputs to GenerateFrom, then compare the id, the reported use and the
 * exact bytes of the profile file. A TestSysroot must exist before a run, because the profile is
 * written at a C: path and read back through that root.
 */
#include "vispar_sdk/src/report/device_id/seq_id_generator.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/utils/codec.h"
#include "platform/sysroot/sysroot.h"
#include "support/fake_sysfs.h"
#include "support/test_sysroot.h"

using kestrio::test::FakeSys;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;
namespace fs = std::filesystem;

namespace {

ZRMacID::ProbeRoots Roots(const FakeSys& sys) { return {sys.sys(), sys.udev()}; }

// The call's result is not looked at, since a tree with no usable adapter is also expected to fill
// the address, with the fixed 1a2b3c4d5e6f. The text has twelve lower-case digits and no colons,
// so bb:00:00:00:00:02 reads bb0000000002.
std::string Chosen(const FakeSys& sys) {
  ZRMacID::MacAddress mac{};
  ZRMacID::GetMacAddress(&mac, Roots(sys));
  return ZRMacID::MacToHex(mac);
}

}  // namespace

// Adapters are taken by interface index and a later one replaces the current choice only with a
// higher rank. The cases fix that order as wired PCI, then wired USB, then virtual.
TEST(DeviceIdInputs, AdapterRanking) {
  struct Nic {
    const char* name;
    // Rows carry rising indexes, so "listed after" in a case text means a higher index, not a
    // later name.
    int index;
    const char* mac;
    // An empty bus makes a virtual adapter. An empty mac, as for tun0, is a different case from an
    // all-zero one, and neither is usable.
    const char* bus;
    bool wireless;
  };
  struct Case {
    const char* what;
    std::vector<Nic> nics;
    const char* want;
  };
  const Case cases[] = {
      {"wired PCI listed after wireless wins",
       {{"wlan0", 2, "aa:00:00:00:00:01", "pci", true}, {"eth0", 3, "bb:00:00:00:00:02", "pci", false}},
       "bb0000000002"},
      {"wireless listed after wired PCI does not replace it",
       {{"eth0", 2, "bb:00:00:00:00:02", "pci", false}, {"wlan0", 3, "aa:00:00:00:00:01", "pci", true}},
       "bb0000000002"},
      {"wired USB beats a virtual adapter",
       {{"docker0", 2, "02:42:00:00:00:01", "", false}, {"usb0", 3, "cc:00:00:00:00:03", "usb", false}},
       "cc0000000003"},
      {"wired PCI beats wired USB",
       {{"usb0", 2, "cc:00:00:00:00:03", "usb", false}, {"eth0", 3, "bb:00:00:00:00:02", "pci", false}},
       "bb0000000002"},
      {"a paravirtual adapter on PCI counts as PCI",
       {{"usb0", 2, "cc:00:00:00:00:03", "usb", false}, {"eth0", 3, "dd:00:00:00:00:04", "virtio", false}},
       "dd0000000004"},
      {"equal ranks: the first by interface index, not by name",
       {{"eth1", 2, "11:00:00:00:00:01", "pci", false}, {"eth0", 3, "22:00:00:00:00:02", "pci", false}},
       "110000000001"},
      {"only Ethernet or PPP types replace: wireless never does",
       {{"veth0", 2, "0e:00:00:00:00:01", "", false}, {"wlan0", 3, "aa:00:00:00:00:01", "pci", true}},
       "0e0000000001"},
      {"a zero address never displaces a real one",
       {{"veth0", 2, "0e:00:00:00:00:01", "", false}, {"eth0", 3, "00:00:00:00:00:00", "pci", false}},
       "0e0000000001"},
      {"zero loopback first, then the first non-zero adapter",
       {{"lo", 1, "00:00:00:00:00:00", "", false}, {"ifb0", 2, "5e:00:00:00:00:09", "", false},
        {"ifb1", 3, "2e:00:00:00:00:08", "", false}},
       "5e0000000009"},
      {"no usable address: the fixed one",
       {{"lo", 1, "00:00:00:00:00:00", "", false}, {"tun0", 2, "", "", false}},
       "1a2b3c4d5e6f"},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps the adapters of earlier cases out of the ranking.
    TestSysroot root;
    FakeSys sys(root.path());
    for (const Nic& n : c.nics) sys.AddNic(n.name, n.index, n.mac, n.bus, n.wireless);
    EXPECT_EQ(Chosen(sys), c.want) << c.what;
  }
  TestSysroot root;
  FakeSys empty(root.path());
  ZRMacID::MacAddress mac{};
  // The inner probe reports failure on an empty tree, while GetMacAddress still delivers the fixed
  // address, so the fallback belongs to the outer call.
  EXPECT_FALSE(ZRMacID::GetPciMacAddress(&mac, Roots(empty)));
  EXPECT_EQ(Chosen(empty), "1a2b3c4d5e6f");
}

TEST(DeviceIdInputs, DiskIdentitySources) {
  TestSysroot root;
  FakeSys sys(root.path());
  // Not physical drives: skipped even with a device entry.
  sys.AddDisk("loop0", "7:0", false);
  sys.AddDisk("sr0", "11:0");
  sys.AddDisk("dm-0", "253:0", false);
  // sda: only sysfs, serial from the SCSI serial page. nvme0n1: sysfs attributes.
  fs::path sda = sys.AddDisk("sda", "8:0");
  WriteFile(sda / "device" / "model", "WDC WD10EZEX-08W \n");
  WriteFile(sda / "device" / "rev", "1A01\n");
  // The explicit length 4 keeps the page header, which starts with a NUL byte: built from the bare
  // literal, the string would be empty. The blanks around the serial must be gone from the result.
  WriteFile(sda / "device" / "vpd_pg80", std::string("\x00\x80\x00\x10", 4) + "   WD-WCC6Y7AB12 ");
  fs::path nvme = sys.AddDisk("nvme0n1", "259:0");
  // The attributes are padded with blanks and end in a line feed, and the expected strings below
  // have neither.
  WriteFile(nvme / "device" / "serial", "S4EWNX0N123456      \n");
  WriteFile(nvme / "device" / "model", "Samsung SSD 970 EVO Plus 500GB          \n");
  WriteFile(nvme / "device" / "firmware_rev", "2B2QEXM7\n");
  fs::path sr = sys.sys() / "block" / "sr0";
  WriteFile(sr / "device" / "model", "DVD\n");
  WriteFile(sr / "device" / "serial", "CDROM123\n");

  // The SCSI serial page, trimmed; the model and revision attributes.
  auto scsi = ZRMacID::DiskFromSysfs(Roots(sys), "sda");
  ASSERT_TRUE(scsi);
  EXPECT_EQ(scsi->serial + "|" + scsi->model + "|" + scsi->firmware, "WD-WCC6Y7AB12|WDC WD10EZEX-08W|1A01");

  std::string serial, model, firmware;
  // sda was added before nvme0n1, so this answer shows that the name order decides and not the
  // order of creation.
  ASSERT_TRUE(ZRMacID::GetDiskIdentity(&serial, &model, &firmware, Roots(sys)));
  // Without udev data: sysfs of the first disk by name.
  EXPECT_EQ(serial + "|" + model + "|" + firmware,
            "S4EWNX0N123456|Samsung SSD 970 EVO Plus 500GB|2B2QEXM7");

  // The udev database is asked for every disk before sysfs is: the second disk's udev entry
  // beats the first disk's sysfs attributes.
  sys.AddUdev("8:0",
              "S:disk/by-id/ata-x\nE:ID_SERIAL=WDC_WD10EZEX_WD-WCC6Y7AB12\n"
              "E:ID_SERIAL_SHORT=WD-WCC6Y7AB12\nE:ID_MODEL=WDC_WD10EZEX-08W\n"
              "E:ID_MODEL_ENC=WDC\\x20WD10EZEX-08W\\x20\\x20\nE:ID_REVISION=01.01A01\n");
  // The serial comes from ID_SERIAL_SHORT and not from the longer ID_SERIAL. The model comes from
  // ID_MODEL_ENC with each \x20 turned into a blank and the end trimmed; ID_MODEL would have given
  // WDC_WD10EZEX-08W with an underscore.
  ASSERT_TRUE(ZRMacID::GetDiskIdentity(&serial, &model, &firmware, Roots(sys)));
  EXPECT_EQ(serial + "|" + model + "|" + firmware, "WD-WCC6Y7AB12|WDC WD10EZEX-08W|01.01A01");

  // A serial that fails the usability rule makes the disk not answer.
  TestSysroot root2;
  FakeSys sys2(root2.path());
  fs::path vda = sys2.AddDisk("vda", "254:0");
  // Trimmed, this serial is a lone "-", which is not usable, so the search goes on to vdb although
  // vda comes first by name.
  WriteFile(vda / "serial", "  -\n");
  fs::path vdb = sys2.AddDisk("vdb", "254:16");
  WriteFile(vdb / "serial", "overlayblk");
  ASSERT_TRUE(ZRMacID::GetDiskIdentity(&serial, &model, &firmware, Roots(sys2)));
  // A disk may answer with a serial alone. The variables still held the WDC strings from the call
  // before, so model and firmware have to be cleared and not just left alone.
  EXPECT_EQ(serial + "|" + model + "|" + firmware, "overlayblk||");

  TestSysroot root3;
  FakeSys none(root3.path());
  EXPECT_FALSE(ZRMacID::GetDiskIdentity(&serial, &model, &firmware, Roots(none)));
}

namespace {

constexpr const char* kAppData = "C:\\Users\\u\\AppData\\Roaming";

// The id is the MD5 of the inputs joined without a separator, address digits first: 02fc00000001
// and S123ModelFw are hashed as 02fc00000001S123ModelFw.
std::string GuidOf(const std::string& material) {
  return ZRMacID::Md5Hex(material);
}

struct GenRun {
  std::string id;
  ZRMacID::ProfileUse use;
};

// Uses EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
// returns a value. The 16 bytes become 32 lower-case digits.
GenRun Generate(const ZRMacID::DeviceInputs& in) {
  uint8_t guid[16] = {};
  GenRun r{};
  EXPECT_TRUE(ZRMacID::GenerateFrom(in, std::string(kAppData), guid, &r.use));
  r.id = ZRMacID::GuidToText(guid);
  return r;
}

std::string ProfilePath() {
  return std::string(kAppData) + "\\Zanthem\\vispar\\GlobalMgr.db";
}

// Builds the exact text a profile must have, key order and CRLF ends included. config1 is the id
// itself; config2, config3 and config4 are the digests of address, disk and processor. An empty
// argument keeps its key with an empty value, while a null c5 leaves the config5 line out.
std::string Profile(const std::string& c1, const std::string& c2, const std::string& c3,
                    const std::string& c4, const char* c5 = "1") {
  std::string t = "[Profile]\r\nconfig1=" + c1 + "\r\nconfig2=" + c2 + "\r\nconfig3=" + c3 +
                  "\r\nconfig4=" + c4 + "\r\n";
  if (c5) t += std::string("config5=") + c5 + "\r\n";
  return t;
}

ZRMacID::DeviceInputs Inputs(ZRMacID::MacAddress mac, std::optional<std::string> disk,
                             std::optional<std::string> cpu) {
  return ZRMacID::DeviceInputs{mac, std::move(disk), std::move(cpu)};
}

}  // namespace

TEST(DeviceIdProfile, FirstRunWritesTheProfile) {
  TestSysroot root;
  // The brand starts with a blank on purpose: config4 must be the digest of the untrimmed text.
  // The brand takes no part in the id here, which covers address and disk only.
  const auto in = Inputs({0x02, 0xfc, 0, 0, 0, 1}, "S123ModelFw", " AMD EPYC");
  GenRun r = Generate(in);
  EXPECT_EQ(r.use, ZRMacID::ProfileUse::kRewritten);
  EXPECT_EQ(r.id, GuidOf("02fc00000001S123ModelFw"));
  EXPECT_TRUE(std::regex_match(r.id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(ReadFile(root.Native(ProfilePath())),
            Profile(r.id, ZRMacID::Md5Hex("02fc00000001"), ZRMacID::Md5Hex("S123ModelFw"),
                    ZRMacID::Md5Hex(" AMD EPYC")));
  // The next run takes the stored GUID and leaves the file alone.
  GenRun again = Generate(in);
  EXPECT_EQ(again.use, ZRMacID::ProfileUse::kReused);
  EXPECT_EQ(again.id, r.id);
}

// Each case starts from a given profile (or none) and runs with the given inputs.
TEST(DeviceIdProfile, ReuseRule) {
  const ZRMacID::MacAddress mac1{1, 1, 1, 1, 1, 1}, mac2{2, 2, 2, 2, 2, 2};
  const std::string a1 = "010101010101", a2 = "020202020202";
  const std::string d1 = "DISK1", d2 = "DISK2", p1 = "CPU1", p2 = "CPU2";
  const std::string stored = GuidOf("stored");  // a GUID no input gives
  auto h = [](const std::string& s) { return ZRMacID::Md5Hex(s); };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };

  struct Case {
    const char* what;
    // No value means that no file exists, while an empty string means a file of zero bytes.
    std::optional<std::string> profile;
    ZRMacID::DeviceInputs in;
    std::string want_id;
    ZRMacID::ProfileUse want_use;
  };
  // The stored id is kept when the processor digest matches together with that of the adapter or
  // the disk. With 010101010101, DISK1 and CPU1 stored, the inputs 020202020202, DISK1 and CPU1
  // keep it, but changing the disk to DISK2 as well gives the MD5 of 020202020202DISK2. An input
  // that the profile lacks forces a new id even if the others match.
  const Case cases[] = {
      {"no profile: MAC and disk", std::nullopt, Inputs(mac1, d1, p1), GuidOf(a1 + d1),
       ZRMacID::ProfileUse::kRewritten},
      {"no disk, no processor: the MAC alone", std::nullopt, Inputs(mac1, std::nullopt, std::nullopt),
       GuidOf(a1), ZRMacID::ProfileUse::kRewritten},
      {"adapter replaced: disk and processor match", Profile(stored, h(a1), h(d1), h(p1)),
       Inputs(mac2, d1, p1), stored, ZRMacID::ProfileUse::kReused},
      {"disk replaced: adapter and processor match", Profile(stored, h(a1), h(d1), h(p1)),
       Inputs(mac1, d2, p1), stored, ZRMacID::ProfileUse::kReused},
      {"processor replaced: no match, recomputed from adapter and disk",
       Profile(stored, h(a1), h(d1), h(p1)), Inputs(mac1, d1, p2), GuidOf(a1 + d1),
       ZRMacID::ProfileUse::kRewritten},
      {"adapter and disk replaced", Profile(stored, h(a1), h(d1), h(p1)), Inputs(mac2, d2, p1),
       GuidOf(a2 + d2), ZRMacID::ProfileUse::kRewritten},
      {"digests compare without case", Profile(upper(stored), upper(h(a1)), upper(h(d1)), upper(h(p1))),
       Inputs(mac1, d1, p1), stored, ZRMacID::ProfileUse::kReused},
      {"config1 of 31 characters is ignored", Profile(stored.substr(0, 31), h(a1), h(d1), h(p1)),
       Inputs(mac1, d1, p1), GuidOf(a1 + d1), ZRMacID::ProfileUse::kRewritten},
      {"config1 longer than 32 is read as its first 32", Profile(stored + "abcdef12", h(a1), h(d1), h(p1)),
       Inputs(mac1, d1, p1), stored, ZRMacID::ProfileUse::kReused},
      {"config1 that is not hexadecimal is ignored",
       Profile("zz" + stored.substr(2), h(a1), h(d1), h(p1)), Inputs(mac1, d1, p1),
       GuidOf(a1 + d1), ZRMacID::ProfileUse::kRewritten},
      {"disk gone (fewer inputs than stored): reused on the adapter",
       Profile(stored, h(a1), h(d1), h(p1)), Inputs(mac1, std::nullopt, p1), stored,
       ZRMacID::ProfileUse::kReused},
      {"disk appeared (more inputs than stored): recomputed", Profile(stored, h(a1), "", h(p1)),
       Inputs(mac1, d1, p1), GuidOf(a1 + d1), ZRMacID::ProfileUse::kRewritten},
      {"no processor now: matched on an empty config4", Profile(stored, h(a1), h(d1), ""),
       Inputs(mac2, d1, std::nullopt), stored, ZRMacID::ProfileUse::kReused},
      {"older profile without config5: the new GUID covers the processor",
       Profile(stored, h(a1), "", h(p1), nullptr), Inputs(mac1, std::nullopt, p1),
       GuidOf(a1 + p1), ZRMacID::ProfileUse::kRewritten},
      {"config5=0 counts as missing", Profile(stored, h(a1), "", h(p1), "0"),
       Inputs(mac1, std::nullopt, p1), GuidOf(a1 + p1), ZRMacID::ProfileUse::kRewritten},
      {"older profile with both config2 and config3: plain rule",
       Profile(stored, h(a1), h(d1), h(p1), nullptr), Inputs(mac1, d1, p1), stored,
       ZRMacID::ProfileUse::kReused},
      {"empty profile file", std::string(), Inputs(mac1, d1, p1), GuidOf(a1 + d1),
       ZRMacID::ProfileUse::kRewritten},
  };
  for (const Case& c : cases) {
    TestSysroot root;
    const fs::path file = root.Native(ProfilePath());
    if (c.profile) WriteFile(file, *c.profile);
    GenRun r = Generate(c.in);
    EXPECT_EQ(r.id, c.want_id) << c.what;
    EXPECT_EQ(r.use, c.want_use) << c.what;
    const std::string after = ReadFile(file);
    if (c.want_use == ZRMacID::ProfileUse::kReused) {
      // Reuse must not touch the file at all: upper-case digests or a config1 that is too long
      // stay as they were.
      EXPECT_EQ(after, *c.profile) << c.what;
    } else {
      // After a rewrite a missing input leaves an empty value behind its key, and config5=1 is
      // there even if the old profile lacked it.
      const std::string disk = c.in.disk ? h(*c.in.disk) : "";
      const std::string cpu = c.in.cpu_brand ? h(*c.in.cpu_brand) : "";
      EXPECT_EQ(after, Profile(c.want_id, h(ZRMacID::MacToHex(c.in.mac)), disk, cpu)) << c.what;
    }
  }
}

// The profile only makes an id stable, it is no condition for having one: with no folder given, or
// with one that cannot be created, the call succeeds and reports kNone.
TEST(DeviceIdProfile, WithoutAProfileTheGuidIsStillComputed) {
  TestSysroot root;
  uint8_t guid[16] = {};
  ZRMacID::ProfileUse use{};
  const auto in = Inputs({1, 2, 3, 4, 5, 6}, "D", std::nullopt);
  ASSERT_TRUE(ZRMacID::GenerateFrom(in, std::nullopt, guid, &use));
  EXPECT_EQ(use, ZRMacID::ProfileUse::kNone);
  EXPECT_EQ(ZRMacID::GuidToText(guid), GuidOf("010203040506D"));
  // A profile folder that cannot be made (a file stands in its way): computed, not stored.
  WriteFile(root.Native(std::string(kAppData) + "\\Zanthem\\vispar"), "not a folder");
  ASSERT_TRUE(ZRMacID::GenerateFrom(in, std::string(kAppData), guid, &use));
  EXPECT_EQ(use, ZRMacID::ProfileUse::kNone);
  EXPECT_EQ(ZRMacID::GuidToText(guid), GuidOf("010203040506D"));
}
