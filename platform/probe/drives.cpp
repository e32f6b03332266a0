// The drives of the system root's drive table and the disks behind them.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/probe/internal.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"

namespace probe {

namespace {

// Turns entries of the system root's drive table into DriveFacts records and answers questions
// about the physical disks behind them. ProbeOne does the work for one drive: it stats the host
// folder, and the device number from that stat leads both to the mount-table line and to the disk
// in sysfs. Values given in the table win over measured ones. ProbeAll runs it over the table for
// ProbeDrives and ProbePhysicalDisk, while ProbeDrive calls it directly. No result is kept here
// between calls, so each query measures again.
constexpr uint64_t kFuseMagic = 0x65735546;

struct MagicName {
  uint64_t magic;
  const char* name;
};
// Values are compared as unsigned 32-bit numbers widened to 64 bits, so an entry must not be
// written sign-extended. The first match wins.
constexpr MagicName kMagics[] = {
    {0xEF53, "ext4"},          {0x58465342, "xfs"},      {0x9123683E, "btrfs"},   {0xF2F52010, "f2fs"},
    {0x2FC12FC1, "zfs"},       {0xCA451A4E, "bcachefs"}, {0x3153464A, "jfs"},     {0x3434, "nilfs2"},
    {0x52654973, "reiserfs"},  {0x7366746E, "ntfs3"},    {0x5346544E, "ntfs"},    {0x794C7630, "overlay"},
    {0x01021994, "tmpfs"},     {0x858458F6, "ramfs"},    {0x4D44, "vfat"},        {0x2011BAB0, "exfat"},
    {0x9660, "iso9660"},       {0x15013346, "udf"},      {0x6969, "nfs"},         {0xFF534D42, "cifs"},
    {0xFE534D42, "smb3"},      {0x517B, "smbfs"},        {0x01021997, "9p"},      {kFuseMagic, "fuse"},
    {0x73717368, "squashfs"},  {0x28CD3D45, "cramfs"},   {0x00C36400, "ceph"},    {0x5346414F, "afs"},
};

bool InList(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Works on the measured name, not on one given in the drive table. An unknown or empty name ends
// up as Fixed, which ProbeOne may still turn into Removable.
DriveType TypeOfFs(const std::string& measured) {
  const std::string n = detail::Lower(measured);
  if (InList(n, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "glusterfs", "lustre", "fuse.sshfs",
                 "fuse.rclone", "fuse.s3fs"}))
    return DriveType::Remote;
  if (InList(n, {"tmpfs", "ramfs"})) return DriveType::RamDisk;
  if (InList(n, {"iso9660", "udf"})) return DriveType::CdRom;
  return DriveType::Fixed;
}

// The file-system type that the mount table names for a device ("fuseblk", "fuse.sshfs", ...).
std::optional<std::string> MountFsType(const HostRoots& roots, dev_t dev) {
  auto text = detail::ReadSmallFile(roots.proc / "self" / "mountinfo", 4 << 20);
  if (!text) return std::nullopt;
  // The third field of a mountinfo line is the device as major:minor in decimal, for example
  // "8:2".
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, majmin;
    if (!(words >> id >> parent >> majmin) || majmin != want) continue;
    // The number of optional fields before the separator varies, so the type is found by " - " and
    // not by column. The line "29 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" gives "ext4".
    auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    std::string type;
    if (rest >> type) return type;
  }
  return std::nullopt;
}

struct SysDisk {
  fs::path dir;      // canonical sysfs folder of the whole disk
  std::string name;  // its name in <sys>/block
};

// The whole disk behind a device number: a partition's parent; a device-mapper or md device
// follows its first slave down to the disk.
std::optional<SysDisk> DiskOfDevice(const HostRoots& roots, dev_t dev) {
  std::error_code ec;
  // The entry is a symbolic link into the device tree. It must be resolved first, because the
  // parent step below and RunsThroughUsb both depend on the real path. File systems without a
  // block device of their own, such as tmpfs, have no entry and end here.
  fs::path p = fs::canonical(roots.sys / "dev" / "block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))), ec);
  if (ec) return std::nullopt;
  // Each pass takes one step towards the disk, and the limit of 8 bounds the walk. An encrypted
  // volume on sda2 goes from dm-0 to its slave sda2, then to the parent sda, which has no slaves
  // and ends the loop.
  for (int depth = 0; depth < 8; ++depth) {
    if (fs::exists(p / "partition", ec)) {
      p = p.parent_path();
      continue;
    }
    std::vector<fs::path> slaves;
    for (fs::directory_iterator it(p / "slaves", ec), end; !ec && it != end; it.increment(ec)) slaves.push_back(it->path());
    ec.clear();
    if (slaves.empty()) break;
    // Directory order is unspecified, so sorting makes the chosen member the same on each run. For
    // an array with several members, the first by name stands for the whole array.
    std::sort(slaves.begin(), slaves.end());
    fs::path next = fs::canonical(slaves.front(), ec);
    if (ec) break;
    p = next;
  }
  SysDisk d;
  d.dir = p;
  d.name = p.filename().string();
  if (d.name.empty()) return std::nullopt;
  return d;
}

// Looks for a path component made of "usb" and digits, such as "usb1", the name Linux gives a root
// hub. The length test is needed because all_of is true for an empty range, so a plain "usb" would
// match without it.
bool RunsThroughUsb(const fs::path& dir) {
  for (const auto& part : dir) {
    const std::string s = part.string();
    if (s.size() > 3 && s.compare(0, 3, "usb") == 0 &&
        std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// The index is the position in a bytewise sort of every entry in the folder, not only of real
// disks: with loop0, nvme0n1 and sda present, sda is 2. The number can therefore change when
// devices come or go.
std::optional<uint32_t> DiskIndex(const HostRoots& roots, const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(roots.sys / "block", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<uint32_t>(it - names.begin());
}

// Carries, beside the public facts, where the disk answers came from. ProbePhysicalDisk needs this
// to rank drives that share a disk, since empty answers in the facts do not show whether a disk
// was asked.
struct Probed {
  DriveFacts facts;
  bool disk_answers = false;  // the disk's solid-state answers come from the table or a real disk
  bool ssd_from_table = false;
};

// Gives nullopt only when the folder cannot be examined or is not a directory. Any later
// measurement that fails leaves its own field empty or at its default, and the drive is still
// reported.
std::optional<Probed> ProbeOne(const sysroot::Drive& d, const HostRoots& roots) {
  struct stat st {};
  if (::stat(d.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Probed p;
  DriveFacts& f = p.facts;
  f.letter = d.letter;
  f.folder = d.folder;

  std::string measured_fs;
  struct statfs sfs {};
  if (::statfs(d.folder.c_str(), &sfs) == 0) {
    // f_type is a signed type on many platforms. Keeping the low 32 bits turns a sign-extended
    // 0xFFFFFFFF9123683E back into 0x9123683E, which matches the btrfs entry.
    const auto magic = static_cast<uint64_t>(static_cast<uint32_t>(sfs.f_type));
    measured_fs = FsNameOfMagic(magic);
    // All FUSE file systems share one magic, so only the mount table can tell "fuse.sshfs"
    // (remote) from a local one. If it has no answer, the name stays "fuse" or empty.
    if (measured_fs.empty() || magic == kFuseMagic) {
      if (auto t = MountFsType(roots, st.st_dev)) measured_fs = *t;
    }
  }
  // The table's name changes only what is reported. The drive type below still follows the
  // measured name, so a folder on NFS stays Remote even when the table calls it "NTFS".
  if (d.fs_type) f.fs_name = *d.fs_type;
  else if (!measured_fs.empty()) f.fs_name = measured_fs;

  auto disk = DiskOfDevice(roots, st.st_dev);
  bool removable = false;
  if (disk) {
    f.block_device = disk->name;
    removable = detail::ReadLine(disk->dir / "removable").value_or("0") == "1";
  }

  // A table value forces Fixed or Removable whatever the folder is on, so even a tmpfs folder is
  // no longer a RamDisk.
  if (d.fixed) {
    f.type = *d.fixed ? DriveType::Fixed : DriveType::Removable;
  } else {
    f.type = TypeOfFs(measured_fs);
    // The removable flag refines only Fixed, so an optical disc in a removable drive stays CdRom.
    if (f.type == DriveType::Fixed && removable) f.type = DriveType::Removable;
  }

  f.usb = d.usb ? *d.usb : (disk && RunsThroughUsb(disk->dir));
  if (d.physical_disk) f.disk_number = static_cast<uint32_t>(*d.physical_disk);
  else if (disk) f.disk_number = DiskIndex(roots, disk->name);

  // A table answer replaces the measurement entirely, so the rotation rate stays empty. For false,
  // TRIM is left unanswered instead of being reported as off.
  if (d.ssd) {
    p.disk_answers = p.ssd_from_table = true;
    if (*d.ssd) {
      f.disk.trim_enabled = true;
      f.disk.seek_penalty = false;
    } else {
      f.disk.seek_penalty = true;
    }
  } else if (disk) {
    p.disk_answers = true;
    f.disk = MeasureDisk(disk->dir, roots.dev / disk->name);
  }

  struct statvfs sv {};
  const bool have_sv = ::statvfs(d.folder.c_str(), &sv) == 0;
  // f_bavail leaves out blocks reserved for privileged users, while the total below counts them,
  // so total minus free can exceed the space in use. Both counts are in f_frsize units: 1000
  // blocks of 4096 bytes give 4096000. Widening first keeps the product from overflowing a 32-bit
  // type.
  if (d.free_bytes) f.free_bytes = *d.free_bytes;
  else if (have_sv) f.free_bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (d.total_bytes) f.total_bytes = *d.total_bytes;
  else if (have_sv) f.total_bytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  return p;
}

std::vector<Probed> ProbeAll(const HostRoots& roots) {
  std::vector<Probed> out;
  for (const auto& d : sysroot::Drives()) {
    if (d.letter < 'A' || d.letter > 'Z') continue;
    if (auto p = ProbeOne(d, roots)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

const char* DriveTypeName(DriveType t) {
  switch (t) {
    case DriveType::Unknown: return "unknown";
    case DriveType::NoRootDir: return "no_root_dir";
    case DriveType::Removable: return "removable";
    case DriveType::Fixed: return "fixed";
    case DriveType::Remote: return "remote";
    case DriveType::CdRom: return "cdrom";
    case DriveType::RamDisk: return "ramdisk";
  }
  return "unknown";
}

std::string FsNameOfMagic(uint64_t magic) {
  for (const auto& m : kMagics)
    if (m.magic == magic) return m.name;
  return {};
}

bool IsNtfsRoleFs(std::string_view name) {
  const std::string n = detail::Lower(name);
  return InList(n, {"ntfs", "refs", "ntfs3", "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs", "bcachefs", "jfs",
                    "nilfs2", "reiserfs", "overlay"});
}

// Each of the three answers is found independently, and a missing or unreadable source leaves only
// its own field empty.
DiskFacts MeasureDisk(const fs::path& sys_disk_dir, const fs::path& dev_node) {
  DiskFacts f;
  if (auto v = detail::ReadLine(sys_disk_dir / "queue" / "discard_max_bytes")) {
    // The kernel reports 0 here for a device without discard support, which becomes a definite
    // false and not an empty answer.
    if (auto n = detail::ParseU64(*v)) f.trim_enabled = *n > 0;
  }
  if (auto v = detail::ReadLine(sys_disk_dir / "queue" / "rotational")) {
    if (*v == "0" || *v == "1") f.seek_penalty = *v == "1";
  }
  // ATA IDENTIFY DEVICE through the kernel's copy; only a real block device is asked.
  int fd = ::open(dev_node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK keeps the open from waiting, and a failed open, for example for lack of permission,
  // still returns the two sysfs answers.
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
      // The ioctl fills 512 bytes, so the buffer must keep all 256 words although only one is
      // used.
      uint16_t id[256] = {};
      if (::ioctl(fd, HDIO_GET_IDENTITY, id) == 0) f.rotation_rate = id[217];
    }
    ::close(fd);
  }
  return f;
}

std::vector<DriveFacts> ProbeDrives(const HostRoots& roots) {
  std::vector<DriveFacts> out;
  for (auto& p : ProbeAll(roots)) out.push_back(std::move(p.facts));
  return out;
}

std::vector<DriveFacts> ProbeDrives() { return ProbeDrives(CurrentRoots()); }

std::optional<DriveFacts> ProbeDrive(char letter, const HostRoots& roots) {
  auto d = sysroot::FindDrive(letter);
  // The same letter filter as in ProbeAll, so a single query cannot return a drive that the list
  // leaves out.
  if (!d || d->letter < 'A' || d->letter > 'Z') return std::nullopt;
  auto p = ProbeOne(*d, roots);
  if (!p) return std::nullopt;
  return std::move(p->facts);
}

std::optional<DriveFacts> ProbeDrive(char letter) { return ProbeDrive(letter, CurrentRoots()); }

// Checks only that the folder is a directory and measures nothing. The letter filter keeps the
// shift within 0 to 25; C: sets bit 2, the value 4.
uint32_t LogicalDrives() {
  uint32_t bits = 0;
  for (const auto& d : sysroot::Drives()) {
    if (d.letter < 'A' || d.letter > 'Z') continue;
    std::error_code ec;
    if (fs::is_directory(d.folder, ec)) bits |= 1u << (d.letter - 'A');
  }
  return bits;
}

std::optional<DiskFacts> ProbePhysicalDisk(uint32_t number, const HostRoots& roots) {
  // Points into `all`, which must stay alive and unchanged until the return.
  const Probed* measured = nullptr;
  auto all = ProbeAll(roots);
  for (const auto& p : all) {
    if (p.facts.disk_number != number) continue;
    // A table answer wins even over a measured one found earlier. If C: and D: share disk 0 and
    // only D: has "ssd" set, C: is remembered but D:'s answer is returned.
    if (p.ssd_from_table) return p.facts.disk;
    if (p.disk_answers && !measured) measured = &p;
  }
  if (measured) return measured->facts.disk;
  return std::nullopt;
}

std::optional<DiskFacts> ProbePhysicalDisk(uint32_t number) { return ProbePhysicalDisk(number, CurrentRoots()); }

}  // namespace probe
