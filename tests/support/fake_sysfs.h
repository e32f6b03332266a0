#pragma once
// A fixture sysfs tree and udev database for the machine probes: network adapters under
// class/net, their devices under devices/ (with "subsystem" links naming the bus), disks under
// block/, udev entries named b<major>:<minor>.

#include <filesystem>
#include <string>

namespace kestrio::test {

class FakeSys {
 public:
  // Makes <dir>/sys and <dir>/udev.
  explicit FakeSys(const std::filesystem::path& dir);

  const std::filesystem::path& sys() const { return sys_; }
  const std::filesystem::path& udev() const { return udev_; }

  // bus: "pci", "virtio" (a virtio function of a PCI device), "usb", or "" (a virtual adapter:
  // no device). arp is the Linux ARPHRD type (1 Ethernet, 512 PPP, 772 loopback).
  void AddNic(const std::string& name, int ifindex, const std::string& mac, const std::string& bus,
              bool wireless = false, int arp = 1);
  void RemoveNic(const std::string& name);

  // A whole disk with its "dev" numbers; returns its folder (attributes go into its "device").
  std::filesystem::path AddDisk(const std::string& name, const std::string& dev,
                                bool with_device = true);
  void AddUdev(const std::string& dev, const std::string& text);

 private:
  std::filesystem::path Device(const std::string& bus, const std::string& tag);
  void Link(const std::filesystem::path& dev, const std::string& bus);
  std::filesystem::path sys_, udev_;
};

}  // namespace kestrio::test
