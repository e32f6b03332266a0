/*
 * Writes the sysfs entries of one display card into a HostTree: the PCI device folder, its driver
 * and module when named, and the DRM node that links back to the device. Link targets are
 * relative, so each must climb from the folder that holds the link up to sys.
 */
#include "support/drm_cards.h"

#include <cstdio>

namespace kestrio::test {

void AddDrmCard(const HostTree& tree, const DrmCardSpec& card) {
  const std::string dev = "sys/devices/pci0000:00/" + card.slot;
  char hex[16];
  if (card.vendor_id) {
    // Padded to four digits: 0x2 becomes "0x0002" and a newline.
    std::snprintf(hex, sizeof hex, "0x%04x\n", *card.vendor_id);
    tree.Write(dev + "/vendor", hex);
  }
  if (card.device_id) {
    std::snprintf(hex, sizeof hex, "0x%04x\n", *card.device_id);
    tree.Write(dev + "/device", hex);
  }
  tree.Write(dev + "/class", "0x030000\n");
  if (!card.driver.empty()) {
    tree.Write("sys/bus/pci/drivers/" + card.driver + "/bind", "");
    tree.Link(dev + "/driver", "../../../bus/pci/drivers/" + card.driver);
    if (!card.module.empty()) {
      tree.Write("sys/module/" + card.module + "/refcnt", "1\n");
      // Four steps up from sys/bus/pci/drivers/<driver> reach sys; the device folder above is only
      // three deep.
      tree.Link("sys/bus/pci/drivers/" + card.driver + "/module", "../../../../module/" + card.module);
    }
  }
  // This does not depend on the driver: a module with a version gets its file even when no driver
  // is bound.
  if (!card.module.empty() && card.module_version) tree.Write("sys/module/" + card.module + "/version", *card.module_version + "\n");
  const std::string node = "sys/class/drm/card" + std::to_string(card.number);
  tree.Link(node + "/device", "../../../devices/pci0000:00/" + card.slot);
  // A connector of the card: not a card of its own.
  tree.Write(node + "-HDMI-A-1/status", "disconnected\n");
}

}  // namespace kestrio::test
