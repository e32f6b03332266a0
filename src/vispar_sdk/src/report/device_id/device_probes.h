#pragma once
// The machine facts the device id is made of, read from Linux: network adapters from the sysfs
// class "net", disk serial, model and firmware from the udev database or sysfs, the processor
// brand from CPUID. The sysfs and udev folders are parameters so that fixture trees can stand in.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ZRMacID {

struct ProbeRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path udev = "/run/udev/data";

  // The trees of the machine model: the probe layer's sysfs tree, and machine.json
  // "host_roots" {"udev": ...} (relative to the system root) for the udev database.
  static ProbeRoots Current();
};

using MacAddress = std::array<uint8_t, 6>;

// Interface types in the numbering of the adapter list the id was first defined on.
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypePpp = 23;
constexpr uint32_t kIfTypeLoopback = 24;
constexpr uint32_t kIfTypeIeee80211 = 71;

struct NetAdapter {
  std::string name;
  int64_t ifindex = 0;
  MacAddress address{};  // all zero when unreadable or not a 6-byte address
  uint32_t type = kIfTypeOther;
  // 0 wired on PCI, 1 wireless, 2 wired elsewhere (USB ...), 3 anything else (virtual adapters,
  // loopback, tunnels, unreadable facts).
  int rank = 3;
};

// The adapters under <sys>/class/net in interface-index order.
std::vector<NetAdapter> ListNetAdapters(const ProbeRoots& roots);

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

// Whole disks under <sys>/block that stand for physical drives (a "device" entry; no loop, RAM,
// mapper, RAID, optical or network block devices), in name order, at most 16.
std::vector<std::string> ListDisks(const ProbeRoots& roots);

// The identity of a disk from the udev database (<udev>/b<major>:<minor>), or from its sysfs
// attributes; nullopt when that source has no usable serial.
std::optional<DiskIdentity> DiskFromUdev(const ProbeRoots& roots, const std::string& disk);
std::optional<DiskIdentity> DiskFromSysfs(const ProbeRoots& roots, const std::string& disk);

// The 48 bytes of CPUID leaves 0x80000002..0x80000004 up to the first NUL (the probe layer's CPUID,
// which machine.json "cpu" can fix); nullopt when the processor has no brand text (or its first
// byte is NUL).
std::optional<std::string> ProcessorBrand();

}  // namespace ZRMacID
