/*
 * Builds a small sysfs tree and udev folder on disk. AddNic and AddDisk write the class or block
 * entry and call Device for the folder behind it, which Link ties to its bus. Link targets start
 * with sys_ as it was passed in, so the constructor needs an absolute path for them to resolve.
 */
#include "support/fake_sysfs.h"

#include "support/test_sysroot.h"

namespace fs = std::filesystem;

namespace kestrio::test {

FakeSys::FakeSys(const fs::path& dir) : sys_(dir / "sys"), udev_(dir / "udev") {
  fs::create_directories(sys_ / "class" / "net");
  fs::create_directories(sys_ / "block");
  fs::create_directories(udev_);
}

void FakeSys::AddNic(const std::string& name, int ifindex, const std::string& mac,
                     const std::string& bus, bool wireless, int arp) {
  fs::path dir = sys_ / "class" / "net" / name;
  fs::create_directories(dir);
  WriteFile(dir / "ifindex", std::to_string(ifindex) + "\n");
  WriteFile(dir / "type", std::to_string(arp) + "\n");
  WriteFile(dir / "address", mac + "\n");
  if (wireless) fs::create_directories(dir / "wireless");
  if (!bus.empty()) fs::create_directory_symlink(Device(bus, name), dir / "device");
}

// Only the class entry goes; the folder under devices stays and is used again if the same name is
// added later.
void FakeSys::RemoveNic(const std::string& name) { fs::remove_all(sys_ / "class" / "net" / name); }

fs::path FakeSys::AddDisk(const std::string& name, const std::string& dev, bool with_device) {
  fs::path dir = sys_ / "block" / name;
  fs::create_directories(dir);
  WriteFile(dir / "dev", dev + "\n");
  if (with_device) fs::create_directory_symlink(Device("scsi", name), dir / "device");
  return dir;
}

void FakeSys::AddUdev(const std::string& dev, const std::string& text) {
  WriteFile(udev_ / ("b" + dev), text);
}

fs::path FakeSys::Device(const std::string& bus, const std::string& tag) {
  fs::path pci = sys_ / "devices" / "pci0000:00" / ("0000:00:" + tag);
  fs::create_directories(pci);
  // The PCI function always comes first: bus "usb" with tag "eth0" gives 0000:00:eth0/usb-eth0,
  // the parent linked to pci and the child to usb.
  Link(pci, "pci");
  if (bus == "pci") return pci;
  fs::path child = pci / (bus + "-" + tag);
  fs::create_directories(child);
  Link(child, bus);
  return child;
}

void FakeSys::Link(const fs::path& dev, const std::string& bus) {
  fs::create_directories(sys_ / "bus" / bus);
  // symlink_status looks at the link itself, not its target. Without this test a second call for
  // the same device would throw, as the link already exists.
  if (!fs::exists(fs::symlink_status(dev / "subsystem"))) {
    fs::create_directory_symlink(sys_ / "bus" / bus, dev / "subsystem");
  }
}

}  // namespace kestrio::test
