/*
 * Checks how drive letters are turned into facts about a folder, its file system and the disk
 * beneath it. Those facts come from a drive table in the test root, from the real host, or from a
 * fake sysfs tree, and a table entry wins over a measurement. In the fake trees each step feeds
 * the next: a disk is added, a partition is added to it, and the drive's folder is mapped to that
 * partition, from which the probe must find its way back to the whole disk.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/probe/probe.h"
#include "support/host_tree.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using kestrio::test::HostTree;
using kestrio::test::TestSysroot;
constexpr uint64_t kGiB = 1ull << 30;

// The cast compares just the low 32 bits, since the width and sign of f_type vary by platform. A
// failed statfs counts as not tmpfs. Tests use this to skip drive type checks when the root itself
// lies on tmpfs.
bool OnTmpfs(const fs::path& p) {
  struct statfs s {};
  return ::statfs(p.c_str(), &s) == 0 && static_cast<uint32_t>(s.f_type) == 0x01021994u;
}

TEST(Drives, TableFactsStandAsGiven) {
  TestSysroot root;
  // Folders are made for D and E but not for F, whose entry must then be dropped although the
  // table lists it.
  fs::create_directories(root.path() / "drive_d");
  fs::create_directories(root.path() / "drive_e");
  root.WriteDrives({
      {"C", {{"path", "drive_c"}, {"fs", "NTFS"}, {"ssd", false}, {"disk", 0}, {"free_bytes", 5 * kGiB}}},
      {"D", {{"path", "drive_d"}, {"fs", "NTFS"}, {"ssd", true}, {"disk", 1}, {"free_bytes", 21 * kGiB}}},
      {"E", {{"path", "drive_e"}, {"fs", "FAT32"}, {"fixed", false}, {"usb", true}, {"disk", 2}}},
      {"F", {{"path", "drive_f_missing"}, {"fs", "NTFS"}}},
  });
  auto drives = probe::ProbeDrives();
  ASSERT_EQ(drives.size(), 3u);  // F:'s folder does not exist
  // One bit per letter, counted from A as bit 0: C, D and E set bits 2, 3 and 4, which makes 28.
  EXPECT_EQ(probe::LogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));

  const auto& d = drives[1];
  EXPECT_EQ(d.letter, 'D');
  EXPECT_EQ(d.fs_name, "NTFS");
  EXPECT_EQ(d.disk_number, 1u);
  EXPECT_EQ(d.free_bytes, 21 * kGiB);
  EXPECT_EQ(d.disk.trim_enabled, true);
  // Both disk answers follow from the single "ssd" entry. They are optionals, and an empty one
  // does not equal false, so this also proves that the answer is known.
  EXPECT_EQ(d.disk.seek_penalty, false);
  EXPECT_FALSE(d.usb);

  // The letter is accepted in lower case, and "fixed": false is what makes the type Removable.
  auto e = probe::ProbeDrive('e');
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, probe::DriveType::Removable);
  EXPECT_TRUE(e->usb);
  EXPECT_EQ(e->fs_name, "FAT32");
  EXPECT_FALSE(probe::ProbeDrive('F'));
  EXPECT_FALSE(probe::ProbeDrive('Q'));

  // The disk answers come from the table drive on that disk.
  auto disk1 = probe::ProbePhysicalDisk(1);
  ASSERT_TRUE(disk1);
  EXPECT_EQ(disk1->trim_enabled, true);
  auto disk0 = probe::ProbePhysicalDisk(0);
  ASSERT_TRUE(disk0);
  // Disk 0 belongs to C, whose "ssd" is false. No table drive names disk 7, so that query has no
  // answer.
  EXPECT_EQ(disk0->seek_penalty, true);
  EXPECT_FALSE(probe::ProbePhysicalDisk(7));
}

TEST(Drives, MeasuredOnTheHostFolder) {
  TestSysroot root;
  auto c = probe::ProbeDrive('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->folder, root.path() / "drive_c");
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(c->folder.c_str(), &sv), 0);
  ASSERT_TRUE(c->free_bytes);
  // Other processes may write between the two measurements, so free space may differ by up to 512
  // MiB. The total size is compared exactly.
  EXPECT_NEAR(static_cast<double>(*c->free_bytes), static_cast<double>(sv.f_bavail) * sv.f_frsize, 512.0 * 1024 * 1024);
  EXPECT_EQ(c->total_bytes, static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize);
  struct statfs sfs {};
  ASSERT_EQ(::statfs(c->folder.c_str(), &sfs), 0);
  const std::string magic_name = probe::FsNameOfMagic(static_cast<uint32_t>(sfs.f_type));
  // The magic number settles the name only when it is known and is not FUSE, whose one number is
  // shared by many different file systems.
  if (!magic_name.empty() && magic_name != "fuse") {
    EXPECT_EQ(c->fs_name, magic_name);
  }

  // The disk behind the folder, as the kernel names it.
  struct stat st {};
  ASSERT_EQ(::stat(c->folder.c_str(), &st), 0);
  // The kernel lists block devices here as major:minor, for example 8:1. A folder on a file system
  // without a block device, such as tmpfs, has no entry, and the probe must then name no disk.
  const fs::path link = fs::path("/sys/dev/block") / (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
  std::error_code ec;
  if (fs::exists(link, ec)) {
    EXPECT_FALSE(c->block_device.empty());
    EXPECT_TRUE(c->disk_number.has_value());
    std::string rot;
    // The comparison is skipped when the attribute cannot be read.
    if (auto f = std::ifstream("/sys/block/" + c->block_device + "/queue/rotational"); f >> rot) {
      EXPECT_EQ(c->disk.seek_penalty, rot == "1");
    }
  } else {
    EXPECT_EQ(c->block_device, "");
  }
}

// A USB solid-state disk: the folder's device is partition sdb1 of sdb behind a USB port.
TEST(Drives, FixtureSysfsSsdOnUsb) {
  TestSysroot root;
  HostTree tree(root.path() / "host");
  // This rotating disk is not the one behind the folder. It takes number 0, which makes sdb number
  // 1, and its opposite rotational value would show up if the wrong disk were read.
  tree.AddDisk("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda",
               {{"queue/rotational", "1"}, {"removable", "0"}});
  // The path runs through usb2 while "removable" is 0, so the drive has to come out as USB and yet
  // Fixed. The non-zero discard limit is what stands for TRIM.
  auto sdb = tree.AddDisk("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdb",
                          {{"queue/rotational", "0"}, {"queue/discard_max_bytes", "2147450880"}, {"removable", "0"}});
  tree.MapFolder(root.path() / "drive_c", tree.AddPartition(sdb, "sdb1"));

  auto c = probe::ProbeDrive('C', tree.roots());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->block_device, "sdb");
  EXPECT_EQ(c->disk_number, 1u);  // sda, sdb
  EXPECT_TRUE(c->usb);
  EXPECT_EQ(c->disk.trim_enabled, true);
  EXPECT_EQ(c->disk.seek_penalty, false);
  EXPECT_EQ(c->disk.rotation_rate, std::nullopt);  // no ATA device node in the fixture
  if (!OnTmpfs(c->folder)) {
    EXPECT_EQ(c->type, probe::DriveType::Fixed);
  }

  auto disk = probe::ProbePhysicalDisk(1, tree.roots());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->seek_penalty, false);

  // The table's word wins over the measurement.
  root.WriteDrives({{"C", {{"path", "drive_c"}, {"usb", false}, {"ssd", false}, {"disk", 4}}}});
  // Disk 4 replaces the measured 1, and "ssd": false turns the seek penalty on. The table has no
  // word on the block device, so that is still measured as sdb.
  c = probe::ProbeDrive('C', tree.roots());
  EXPECT_FALSE(c->usb);
  EXPECT_EQ(c->disk_number, 4u);
  EXPECT_EQ(c->disk.seek_penalty, true);
  EXPECT_EQ(c->block_device, "sdb");
}

TEST(Drives, FixtureSysfsDiskShapes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> attrs;
    bool through_dm;
    probe::DiskFacts want;
    bool removable;
  };
  // An empty value in the wanted facts means unknown, which differs from false: a discard limit of
  // 0 gives TRIM false, one of 512 gives true, and a missing file gives no answer.
  const Case cases[] = {
      {"rotating disk", {{"queue/rotational", "1"}, {"queue/discard_max_bytes", "0"}}, false, {false, true, {}}, false},
      {"no queue answers", {}, false, {}, false},
      {"removable stick", {{"queue/rotational", "0"}, {"removable", "1"}}, false, {{}, false, {}}, true},
      {"behind device-mapper", {{"queue/rotational", "0"}, {"queue/discard_max_bytes", "512"}}, true, {true, false, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root and tree for each case keep the attributes and links of one from reaching the
    // next.
    TestSysroot root;
    HostTree tree(root.path() / "host");
    auto disk = tree.AddDisk("devices/pci0000:00/0000:00:1d.0/nvme/nvme0", "nvme0n1", c.attrs);
    auto part = tree.AddPartition(disk, "nvme0n1p2");
    if (c.through_dm) {
      tree.Write("sys/devices/virtual/block/dm-0/dm/name", "vg-root\n");
      tree.Link("sys/block/dm-0", "../devices/virtual/block/dm-0");
      // The five steps up lead from the slaves folder to sys, and the partition's path is relative
      // to that. The probe has to follow this link from dm-0 to the partition and on to its disk.
      tree.Link("sys/devices/virtual/block/dm-0/slaves/nvme0n1p2", "../../../../../" + part);
      tree.MapFolder(root.path() / "drive_c", "devices/virtual/block/dm-0");
    } else {
      tree.MapFolder(root.path() / "drive_c", part);
    }
    auto f = probe::ProbeDrive('C', tree.roots());
    ASSERT_TRUE(f);
    // The name is that of the whole disk in each case, neither the partition nor dm-0.
    EXPECT_EQ(f->block_device, "nvme0n1");
    EXPECT_FALSE(f->usb);
    EXPECT_EQ(f->disk.trim_enabled, c.want.trim_enabled);
    EXPECT_EQ(f->disk.seek_penalty, c.want.seek_penalty);
    if (!OnTmpfs(f->folder)) {
      EXPECT_EQ(f->type, c.removable ? probe::DriveType::Removable : probe::DriveType::Fixed);
    }
  }
}

TEST(Drives, FileSystemRole) {
  // Names match in either case but only as a whole: "NTFS " with its trailing blank is refused
  // below, and so is the empty name.
  for (const char* yes : {"NTFS", "ntfs", "ReFS", "REFS", "ext4", "xfs", "btrfs", "overlay", "ntfs3"})
    EXPECT_TRUE(probe::IsNtfsRoleFs(yes)) << yes;
  for (const char* no : {"FAT32", "exFAT", "vfat", "tmpfs", "nfs4", "iso9660", "fuseblk", "", "NTFS "})
    EXPECT_FALSE(probe::IsNtfsRoleFs(no)) << no;
  EXPECT_EQ(probe::FsNameOfMagic(0xEF53), "ext4");
  EXPECT_EQ(probe::FsNameOfMagic(0x01021994), "tmpfs");
  // An unknown number gives an empty name, which the host test above relies on to skip its
  // comparison.
  EXPECT_EQ(probe::FsNameOfMagic(0x12345678), "");
}

}  // namespace
