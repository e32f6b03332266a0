/*
 * Collects network adapter, disk and processor facts by reading small sysfs attributes, udev
 * database records and the CPUID brand. The folders come from a ProbeRoots value, which Current
 * fills from the machine model. ListNetAdapters and ListDisks list the candidates; a name from
 * ListDisks can then go to DiskFromUdev or DiskFromSysfs, which apply the same serial test and so
 * can stand in for each other. Unreadable facts turn into nullopt, empty text, zeros or a default,
 * not exceptions, as the directory and link calls take an error_code.
 */
#include "vispar_sdk/src/report/device_id/device_probes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"

namespace ZRMacID {

namespace fs = std::filesystem;

namespace {

// Linux ARPHRD_* values.
constexpr int64_t kArpEther = 1;
constexpr int64_t kArpPpp = 512;
constexpr int64_t kArpLoopback = 772;

// sysfs attributes are short; anything longer is cut.
constexpr std::streamsize kMaxAttr = 4096;

std::optional<std::string> ReadAttr(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(static_cast<size_t>(kMaxAttr), '\0');
  // Reaching the end of a short attribute sets the stream's fail state, so gcount, not the stream
  // state, tells how much was read. An empty attribute gives an empty string, distinct from the
  // nullopt of one that cannot be opened.
  in.read(s.data(), kMaxAttr);
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<int64_t> ReadInt(const fs::path& p) {
  auto s = ReadAttr(p);
  if (!s) return std::nullopt;
  std::string t = Trim(*s);
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '-') neg = true, i = 1;
  if (i == t.size()) return std::nullopt;
  for (; i < t.size(); ++i) {
    // The limit is tested before multiplying, so v * 10 + 9 cannot overflow. A few values just
    // below INT64_MAX are refused as well.
    if (t[i] < '0' || t[i] > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return neg ? -v : v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff"; anything else (other lengths, infiniband, none) is no address.
MacAddress ParseMac(std::string_view text) {
  MacAddress mac{};
  std::string t = Trim(text);
  if (t.size() != 17) return MacAddress{};
  for (size_t i = 0; i < 6; ++i) {
    int hi = HexDigit(t[i * 3]);
    int lo = HexDigit(t[i * 3 + 1]);
    // Byte i takes characters 3i and 3i + 1, with its colon at 3i + 2; the sixth byte ends the
    // text and has none. "0a" gives 0 * 16 + 10 = 10. A bad character returns a fresh zero
    // address, not the bytes filled so far.
    if (hi < 0 || lo < 0 || (i < 5 && t[i * 3 + 2] != ':')) return MacAddress{};
    mac[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return mac;
}

// The bus a device sits on, from its "subsystem" link ("pci", "usb", "virtio" ...).
std::string SubsystemOf(const fs::path& device) {
  std::error_code ec;
  fs::path target = fs::read_symlink(device / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

bool OnPci(const fs::path& device_link) {
  std::error_code ec;
  // The link must be resolved first: the parent_path step below has to climb the real device tree,
  // not the folder that holds the link.
  fs::path dev = fs::canonical(device_link, ec);
  if (ec) return false;
  std::string bus = SubsystemOf(dev);
  if (bus == "pci") return true;
  // A paravirtual adapter is a function of a PCI device, as its driver sees it on Windows.
  if (bus == "virtio") return SubsystemOf(dev.parent_path()) == "pci";
  return false;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link still counts as present. Errors
  // count as absent.
  return fs::exists(fs::symlink_status(p, ec));
}

std::string DecodeUdevEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The four characters "\x20" become one space (2 * 16 + 0 = 32). The length test comes before
    // the digits are read, and an incomplete escape is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && HexDigit(s[i + 2]) >= 0 &&
        HexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool AlnumAt(const std::string& s, size_t i) {
  return i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]));
}

// The acceptance rule of the descriptor query: a serial whose first or twentieth character is a
// letter or digit.
bool UsableSerial(const std::string& serial) { return AlnumAt(serial, 0) || AlnumAt(serial, 19); }

}  // namespace

std::vector<NetAdapter> ListNetAdapters(const ProbeRoots& roots) {
  std::vector<NetAdapter> out;
  std::error_code ec;
  fs::path net = roots.sys / "class" / "net";
  // A missing folder sets ec and yields an empty list; an error midway ends the walk with the
  // adapters found so far.
  for (fs::directory_iterator it(net, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path dir = it->path();
    NetAdapter a;
    a.name = dir.filename().string();
    // An adapter without a readable index sorts last, and the name breaks ties.
    a.ifindex = ReadInt(dir / "ifindex").value_or(INT64_MAX);
    if (auto addr = ReadAttr(dir / "address")) a.address = ParseMac(*addr);
    int64_t arp = ReadInt(dir / "type").value_or(-1);
    bool wireless = Exists(dir / "wireless") || Exists(dir / "phy80211");
    bool has_device = Exists(dir / "device");
    if (arp == kArpEther) {
      // Wi-Fi adapters present themselves as Ethernet on Linux.
      a.type = wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
    } else if (arp == kArpPpp) {
      a.type = kIfTypePpp;
    } else if (arp == kArpLoopback) {
      a.type = kIfTypeLoopback;
    }
    // Wireless is tested first, so a Wi-Fi card on PCI gets 1, not 0. An Ethernet-type adapter
    // with no device entry, such as a bridge, falls through to 3.
    if (wireless) {
      a.rank = 1;
    } else if (arp == kArpEther && has_device) {
      a.rank = OnPci(dir / "device") ? 0 : 2;
    } else {
      a.rank = 3;
    }
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const NetAdapter& x, const NetAdapter& y) {
    return x.ifindex != y.ifindex ? x.ifindex < y.ifindex : x.name < y.name;
  });
  return out;
}

std::vector<std::string> ListDisks(const ProbeRoots& roots) {
  static constexpr const char* kSkip[] = {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"};
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(roots.sys / "block", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool skip = false;
    // These are prefixes: "sr" drops "sr0" but keeps "sda".
    for (const char* p : kSkip) skip = skip || name.rfind(p, 0) == 0;
    if (skip || !Exists(it->path() / "device")) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  // Cutting after the sort keeps the choice independent of directory order.
  if (out.size() > 16) out.resize(16);
  return out;
}

std::optional<DiskIdentity> DiskFromUdev(const ProbeRoots& roots, const std::string& disk) {
  auto dev = ReadAttr(roots.sys / "block" / disk / "dev");
  if (!dev) return std::nullopt;
  std::string numbers = Trim(*dev);
  // The number becomes part of a file name, so only digits and colons may pass; "8:0" opens
  // "b8:0".
  if (numbers.empty() || numbers.find_first_not_of("0123456789:") != std::string::npos) {
    return std::nullopt;
  }
  std::ifstream in(roots.udev / ("b" + numbers));
  if (!in) return std::nullopt;
  std::string serial_short, serial, model_enc, model, revision;
  std::string line;
  for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
    if (line.rfind("E:", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // In "E:ID_MODEL=X" the equals sign is at 10, so the key is the 8 characters from 2. Later
    // equals signs stay in the value, and a repeated key keeps its last value.
    std::string key = line.substr(2, eq - 2);
    std::string value = line.substr(eq + 1);
    if (key == "ID_SERIAL_SHORT") serial_short = value;
    else if (key == "ID_SERIAL") serial = value;
    else if (key == "ID_MODEL_ENC") model_enc = DecodeUdevEscapes(value);
    else if (key == "ID_MODEL") model = value;
    else if (key == "ID_REVISION") revision = value;
  }
  DiskIdentity id;
  id.serial = Trim(serial_short.empty() ? serial : serial_short);
  id.model = Trim(model_enc.empty() ? model : model_enc);
  id.firmware = Trim(revision);
  if (!UsableSerial(id.serial)) return std::nullopt;
  return id;
}

std::optional<DiskIdentity> DiskFromSysfs(const ProbeRoots& roots, const std::string& disk) {
  fs::path block = roots.sys / "block" / disk;
  fs::path device = block / "device";
  DiskIdentity id;
  // The first attribute that can be read decides, even if it is blank; later sources are tried
  // only when earlier ones cannot be opened.
  if (auto s = ReadAttr(device / "serial")) {
    id.serial = Trim(*s);  // NVMe
  } else if (auto s2 = ReadAttr(block / "serial")) {
    id.serial = Trim(*s2);  // virtio
  } else if (auto page = ReadAttr(device / "vpd_pg80")) {
    // SCSI unit serial number page: 4-byte header with the length in bytes 2..3.
    if (page->size() >= 4 && static_cast<uint8_t>((*page)[1]) == 0x80) {
      size_t len = (static_cast<uint8_t>((*page)[2]) << 8) | static_cast<uint8_t>((*page)[3]);
      // The page may be shorter than its header claims, for example after the cut in ReadAttr. The
      // size test above keeps the subtraction from wrapping.
      len = std::min(len, page->size() - 4);
      std::string text = page->substr(4, len);
      text = text.substr(0, text.find('\0'));
      id.serial = Trim(text);
    }
  }
  if (auto m = ReadAttr(device / "model")) id.model = Trim(*m);
  if (auto f = ReadAttr(device / "firmware_rev")) {
    id.firmware = Trim(*f);
  } else if (auto r = ReadAttr(device / "rev")) {
    id.firmware = Trim(*r);
  }
  if (!UsableSerial(id.serial)) return std::nullopt;
  return id;
}

std::optional<std::string> ProcessorBrand() {
  std::string brand = probe::DecodeCpu(*probe::CurrentCpuid()).brand;
  if (brand.empty()) return std::nullopt;
  return brand;
}

ProbeRoots ProbeRoots::Current() {
  ProbeRoots r;
  r.sys = probe::CurrentRoots().sys;
  // Kept in a named value because the iterators below point into it.
  const nlohmann::json m = sysroot::Machine();
  auto roots = m.find("host_roots");
  if (roots != m.end() && roots->is_object()) {
    auto udev = roots->find("udev");
    // A missing, empty or non-string entry leaves the default udev folder in place.
    if (udev != roots->end() && udev->is_string() && !udev->get<std::string>().empty()) {
      fs::path p = udev->get<std::string>();
      r.udev = p.is_relative() ? sysroot::Root() / p : p;
    }
  }
  return r;
}

}  // namespace ZRMacID
