#pragma once
// Display cards in a fixture /sys tree (HostTree): a PCI device with its ids, the driver bound to it
// and that driver's module, and the DRM card node that points at the device.

#include <cstdint>
#include <optional>
#include <string>

#include "support/host_tree.h"

namespace kestrio::test {

struct DrmCardSpec {
  int number = 0;                       // sys/class/drm/card<number>
  std::string slot = "0000:00:02.0";    // PCI address under sys/devices/pci0000:00
  std::optional<uint16_t> vendor_id = std::nullopt;    // nullopt: not a PCI device (no id files)
  std::optional<uint16_t> device_id = std::nullopt;
  std::string driver = "";                 // "" : no driver bound
  std::string module = "";                 // "" : built into the kernel
  std::optional<std::string> module_version = std::nullopt;  // sys/module/<module>/version
};

void AddDrmCard(const HostTree& tree, const DrmCardSpec& card);

}  // namespace kestrio::test
