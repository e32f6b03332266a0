// Display cards from the kernel's DRM class, named through pci.ids.
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/graphics/graphics.h"

namespace graphics {

namespace {

// Small sysfs texts only; anything longer is not what the kernel writes there.
std::optional<std::string> ReadLine(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  char buf[4096];
  // A file shorter than the buffer sets the stream's fail bit, so the byte count is used and not
  // the stream state. An empty file gives an empty string, not nullopt.
  in.read(buf, sizeof buf);
  line.assign(buf, static_cast<size_t>(in.gcount()));
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

// Base 16 accepts the "0x" prefix that sysfs writes, so "0x8086" gives 0x8086. The whole line must
// be a number of at most 16 bits.
std::optional<uint16_t> ReadHexId(const fs::path& p) {
  auto s = ReadLine(p);
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s->c_str(), &end, 16);
  if (!end || *end != '\0' || v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The card number of "card<N>"; nullopt for connectors ("card0-HDMI-A-1") and other entries.
std::optional<unsigned long> CardNumber(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return std::nullopt;
  for (size_t i = 4; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  // Leaves at most eight digits, so the largest number is 99999999 and strtoul cannot overflow.
  if (name.size() > 12) return std::nullopt;
  return std::strtoul(name.c_str() + 4, nullptr, 10);
}

// In sysfs the last component of the link's target is the name wanted:
// "../../bus/pci/drivers/i915" gives "i915". A missing link gives an empty string.
std::string LinkName(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return {};
  return target.filename().string();
}

// The given proc root comes first, so that a root other than the running system's is described by
// its own release; uname only knows the running kernel.
std::string KernelRelease(const probe::HostRoots& roots) {
  if (auto r = ReadLine(roots.proc / "sys/kernel/osrelease"); r && !r->empty()) return *r;
  struct utsname u {};
  if (::uname(&u) == 0) return u.release;
  return {};
}

// The module file that modules.dep lists for a module ("kernel/drivers/.../i915.ko.xz: ...");
// module names treat '-' and '_' alike.
std::optional<fs::path> ModuleFile(const fs::path& release_dir, const std::string& module) {
  std::ifstream in(release_dir / "modules.dep");
  if (!in) return std::nullopt;
  auto norm = [](std::string s) {
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
  };
  const std::string want = norm(module);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const fs::path file = line.substr(0, colon);
    std::string base = file.filename().string();
    // Cutting at ".ko" also drops a compression suffix: "i915.ko.xz" becomes "i915". A name
    // without ".ko" stays whole, as find then returns npos.
    base = base.substr(0, base.find(".ko"));
    // Relative entries in modules.dep are relative to the release directory.
    if (norm(base) == want) return file.is_absolute() ? file : release_dir / file;
  }
  return std::nullopt;
}

}  // namespace

// Scans the file once from the top. An unknown vendor leaves both names empty; a known vendor with
// an unlisted device fills in only the vendor.
PciNames LookUpPciIds(const fs::path& pci_ids, uint16_t vendor_id, uint16_t device_id) {
  PciNames names;
  std::ifstream in(pci_ids);
  if (!in) return names;
  char vendor_hex[8], device_hex[8];
  // The file's keys are four lower-case hex digits, so the ids are padded to match as text: 0x46
  // becomes "0046".
  std::snprintf(vendor_hex, sizeof vendor_hex, "%04x", vendor_id);
  std::snprintf(device_hex, sizeof device_hex, "%04x", device_id);
  // "vvvv  Vendor", then its devices as "\tdddd  Device" (and "\t\t" subsystems); the class
  // list at the end starts with "C ".
  auto name_of = [](const std::string& line, size_t at) {
    size_t b = at;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    return line.substr(b);
  };
  bool in_vendor = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // An unindented line after the wanted vendor starts the next vendor, so the device is not
      // listed and the scan can end.
      if (in_vendor || line.rfind("C ", 0) == 0) break;
      if (line.size() > 4 && line.compare(0, 4, vendor_hex) == 0 && (line[4] == ' ' || line[4] == '\t')) {
        in_vendor = true;
        names.vendor = name_of(line, 4);
      }
      continue;
    }
    // A second tab marks a subsystem line, whose ids must not be taken for device ids. The device
    // id fills positions 1 to 4, so the separator is at 5.
    if (in_vendor && line.size() > 5 && line[1] != '\t' && line.compare(1, 4, device_hex) == 0 &&
        (line[5] == ' ' || line[5] == '\t')) {
      names.device = name_of(line, 5);
      break;
    }
  }
  return names;
}

// Builds one card per "card<N>" entry. A detail that cannot be read keeps its default and does not
// drop the card.
std::vector<DisplayCard> ListDisplayCards(const CardSources& sources) {
  std::vector<std::pair<unsigned long, DisplayCard>> found;
  const fs::path drm = sources.roots.sys / "class/drm";
  std::error_code ec;
  // With the error code, a class directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(drm, ec)) {
    const std::string name = entry.path().filename().string();
    auto number = CardNumber(name);
    if (!number) continue;
    DisplayCard card;
    card.node = name;
    const fs::path dev = entry.path() / "device";
    auto vendor = ReadHexId(dev / "vendor");
    auto device = ReadHexId(dev / "device");
    // The ids are taken only as a pair, since a device id means nothing without its vendor.
    // Devices that are not on PCI may have neither file.
    if (vendor && device) {
      card.vendor_id = *vendor;
      card.device_id = *device;
      PciNames names = LookUpPciIds(sources.pci_ids, *vendor, *device);
      card.vendor_name = std::move(names.vendor);
      card.device_name = std::move(names.device);
    }
    card.driver = LinkName(dev / "driver");
    card.module = LinkName(dev / "driver/module");
    if (!card.module.empty()) {
      if (auto v = ReadLine(sources.roots.sys / "module" / card.module / "version"); v && !v->empty())
        card.driver_version = *v;
    }
    const std::string release = KernelRelease(sources.roots);
    // Many modules have no version file of their own; the kernel release then stands in for it.
    if (card.driver_version.empty()) card.driver_version = release;
    if (!card.module.empty() && !release.empty()) {
      if (auto file = ModuleFile(sources.modules_dir / release, card.module)) {
        std::error_code fec;
        auto t = fs::last_write_time(*file, fec);
        auto size = fs::file_size(*file, fec);
        if (!fec) {
          card.driver_file_time = t;
          card.driver_file_size = size;
        }
      }
    }
    found.emplace_back(*number, std::move(card));
  }
  // Directory order is unspecified, and sorting by name would put card10 before card2, so the
  // number decides.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DisplayCard> cards;
  cards.reserve(found.size());
  for (auto& [n, c] : found) cards.push_back(std::move(c));
  return cards;
}

std::vector<DisplayCard> ListDisplayCards() {
  CardSources sources;
  sources.roots = probe::CurrentRoots();
  return ListDisplayCards(sources);
}

// Falls back step by step: without ids the driver name or "Unknown", without a vendor name "Device
// 10de:1b80", without a device name the vendor followed by "Device 1b80".
std::string CardName(const DisplayCard& card) {
  char ids[32];
  if (card.vendor_id == 0 && card.device_id == 0) return card.driver.empty() ? "Unknown" : card.driver;
  if (card.vendor_name.empty()) {
    std::snprintf(ids, sizeof ids, "Device %04x:%04x", card.vendor_id, card.device_id);
    return ids;
  }
  if (card.device_name.empty()) {
    std::snprintf(ids, sizeof ids, "Device %04x", card.device_id);
    return card.vendor_name + " " + ids;
  }
  return card.vendor_name + " " + card.device_name;
}

// The driver name is not used here, so a card that CardName shows by its driver still gives
// "Unknown".
std::string CardManufacturer(const DisplayCard& card) {
  return card.vendor_name.empty() ? "Unknown" : card.vendor_name;
}

}  // namespace graphics
