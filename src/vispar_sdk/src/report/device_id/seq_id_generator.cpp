/*
 * Derives a 16-byte machine identifier from the adapter address and disk identity and keeps it in
 * a small INI profile. GatherInputs probes the hardware, ProfileAppDataFolder gives the location,
 * and GenerateFrom joins the two: it compares the stored digests with fresh ones, then either
 * returns the stored GUID or computes a new one and writes the profile back. The profile holds MD5
 * digests rather than the inputs' plain text. Because probing is kept apart from the computation,
 * GenerateFrom can also run on inputs supplied by its caller.
 */
#include "vispar_sdk/src/report/device_id/seq_id_generator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/utils/codec.h"
#include "common/utils/fd_io.h"
#include "platform/sysroot/sysroot.h"
#include "vispar_sdk/src/report/utils/ini_file.h"

namespace ZRMacID {

namespace fs = std::filesystem;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string LowerHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from giving a negative index: 0xA3 splits into 10
  // and 3 and becomes "a3".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Gives -1 for a character that is no hexadecimal digit, so text must pass IsHex32 before its
// digits are combined into bytes.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

// Two empty strings are equal, so an input that is missing now matches a stored digest that is
// missing too.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsZero(const MacAddress& mac) {
  for (uint8_t b : mac) {
    if (b != 0) return false;
  }
  return true;
}

// Creates one folder level; goes on when it was made, exists already or creation was refused.
bool MakeLevel(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // EEXIST does not tell whether the entry is a folder; if it is not, the open in OpenProfile
  // fails and no profile is used.
  return errno == EEXIST || errno == EACCES;
}

// existed is set only together with open. open alone means the file was just created empty:
// nothing to parse, but a place to write.
struct Profile {
  bool open = false;
  bool existed = false;
  std::string content;
  fs::path path;
};

constexpr size_t kMaxProfileBytes = 64 * 1024;

Profile OpenProfile(const std::optional<std::string>& appdata) {
  Profile p;
  if (!appdata) return p;
  fs::path base = sysroot::ToNative(*appdata);
  std::error_code ec;
  fs::create_directories(base, ec);  // the folder is asked for with its creation flag
  fs::path zanthem = sysroot::ToNative(sysroot::Join(*appdata, "Zanthem"));
  if (!MakeLevel(zanthem)) return p;
  fs::path vispar = sysroot::ToNative(sysroot::Join(sysroot::Join(*appdata, "Zanthem"), "vispar"));
  if (!MakeLevel(vispar)) return p;
  p.path = vispar / "GlobalMgr.db";
  // The second round serves the case where another process wins the creation. The bound stops a
  // file that keeps appearing and vanishing from holding the caller here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Write access is asked for at once, so a file that can only be read counts as no profile. A
    // symbolic link fails with ELOOP, not ENOENT, and ends the search as well.
    int fd = ::open(p.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return p;
      }
      std::string data(kMaxProfileBytes, '\0');
      const size_t got = utils::ReadUpTo(fd, data.data(), data.size());
      ::close(fd);
      data.resize(got);
      p.open = true;
      p.existed = true;
      p.content = std::move(data);
      return p;
    }
    if (errno != ENOENT) return p;
    fd = ::open(p.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      p.open = true;
      return p;
    }
    if (errno != EEXIST) return p;  // EEXIST: another process made it just now; open that one
  }
  return p;
}

}  // namespace

std::string MacToHex(const MacAddress& mac) {
  return LowerHex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string Md5Hex(std::string_view text) {
  utils::Md5 md5;
  md5.Update(text.data(), static_cast<uint32_t>(text.size()));
  return LowerHex(md5.Finish());
}

std::string GuidToText(const uint8_t guid[16]) {
  return LowerHex(std::string_view(reinterpret_cast<const char*>(guid), 16));
}

bool GetPciMacAddress(MacAddress* out, const ProbeRoots& roots) {
  MacAddress held{};
  int held_rank = 3;
  for (const NetAdapter& a : ListNetAdapters(roots)) {
    // The first non-zero address is taken whatever its type. After that only an Ethernet or PPP
    // adapter of strictly lower rank replaces it: with rank 2 held, a rank 1 Ethernet adapter
    // wins, and a second one of rank 1 changes nothing.
    if (IsZero(held)) {
      held = a.address;
      held_rank = a.rank;
    } else if ((a.type == kIfTypeEthernet || a.type == kIfTypePpp) && a.rank < held_rank &&
               !IsZero(a.address)) {
      // A zero address never displaces a real one.
      held = a.address;
      held_rank = a.rank;
    }
  }
  *out = held;
  return !IsZero(held);
}

// Since an address always results, GenerateFrom counts it as present without a check.
bool GetMacAddress(MacAddress* out, const ProbeRoots& roots) {
  if (GetPciMacAddress(out, roots)) return true;
  // The second source of the original, the NetBIOS adapter status, lists the same adapters as the
  // pass above on this system, so it cannot find an address that pass missed.
  *out = MacAddress{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
  return true;
}

bool GetDiskIdentity(std::string* serial, std::string* model, std::string* firmware,
                     const ProbeRoots& roots) {
  std::vector<std::string> disks = ListDisks(roots);
  using Method = std::optional<DiskIdentity> (*)(const ProbeRoots&, const std::string&);
  // The method is the outer loop, so with disks A and B udev is asked about both before sysfs is
  // asked about A. The outputs stay untouched when nothing answers.
  for (Method method : {&DiskFromUdev, &DiskFromSysfs}) {
    for (const std::string& disk : disks) {
      if (auto id = method(roots, disk)) {
        *serial = id->serial;
        *model = id->model;
        *firmware = id->firmware;
        return true;
      }
    }
  }
  return false;
}

DeviceInputs GatherInputs(const ProbeRoots& roots) {
  DeviceInputs in;
  GetMacAddress(&in.mac, roots);
  std::string serial, model, firmware;
  // disk stays nullopt when no disk answers, which later leaves its digest empty and lowers the
  // count of present inputs.
  if (GetDiskIdentity(&serial, &model, &firmware, roots)) in.disk = serial + model + firmware;
  in.cpu_brand = ProcessorBrand();
  return in;
}

std::optional<std::string> ProfileAppDataFolder() {
  return sysroot::SpecialFolder(sysroot::Folder::AppData);
}

bool GenerateFrom(const DeviceInputs& inputs, const std::optional<std::string>& appdata,
                  uint8_t guid[16], ProfileUse* use) {
  const std::string mac_text = MacToHex(inputs.mac);
  const std::string d_mac = Md5Hex(mac_text);
  const std::string d_disk = inputs.disk ? Md5Hex(*inputs.disk) : std::string();
  const std::string d_cpu = inputs.cpu_brand ? Md5Hex(*inputs.cpu_brand) : std::string();

  Profile profile = OpenProfile(appdata);
  bool brand_flag = false;
  if (profile.existed) {
    utils::IniText ini = utils::IniText::Parse(profile.content);
    const std::string c1 = utils::ProfileString(ini, "Profile", "config1", "", 33);
    const std::string c2 = utils::ProfileString(ini, "Profile", "config2", "", 33);
    const std::string c3 = utils::ProfileString(ini, "Profile", "config3", "", 33);
    const std::string c4 = utils::ProfileString(ini, "Profile", "config4", "", 33);
    const uint32_t c5 = utils::ProfileInt(ini, "Profile", "config5", 0);
    // A stored GUID must be 32 hexadecimal digits; anything else is rewritten.
    if (IsHex32(c1)) {
      const bool match =
          SameIgnoringCase(c4, d_cpu) && (SameIgnoringCase(c2, d_mac) || SameIgnoringCase(c3, d_disk));
      if (match) {
        for (int i = 0; i < 16; ++i) {
          // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163. IsHex32 has already ruled out
          // -1.
          guid[i] = static_cast<uint8_t>(HexValue(c1[i * 2]) * 16 + HexValue(c1[i * 2 + 1]));
        }
      }
      // Counts the digests on file against the inputs found now; the 1 below stands for the
      // adapter address.
      const int stored = !c2.empty() + !c3.empty() + !c4.empty();
      const int present = 1 + inputs.disk.has_value() + inputs.cpu_brand.has_value();
      // The else branch needs config5 zero or missing, a processor brand, no disk now and at most
      // one of config2 and config3 stored. With config2 and config4 on file, stored and present
      // are both 2 and the GUID is recomputed with the brand.
      if (c5 != 0 || !inputs.cpu_brand || (!c2.empty() && !c3.empty()) || present == 3 ||
          present < stored) {
        // An input that has newly appeared forces a new GUID: with address and processor stored
        // and a disk now found as well, 2 < 3. A vanished disk does not, as 3 >= 2.
        if (match && stored >= present) {
          // The old digests stay on file, so if the card was replaced earlier and the disk changes
          // later, neither matches and a new GUID follows.
          if (use) *use = ProfileUse::kReused;
          return true;
        }
      } else {
        // A profile of the older kind: the new GUID also covers the processor brand.
        brand_flag = true;
      }
    }
  }

  // The address goes in as its 12-digit text, not as 6 raw bytes; another form or order would
  // change the GUID of each machine that has to recompute it.
  std::string material = mac_text;
  if (inputs.disk) material += *inputs.disk;
  if (brand_flag && inputs.cpu_brand) material += *inputs.cpu_brand;
  utils::Md5 md5;
  md5.Update(material.data(), static_cast<uint32_t>(material.size()));
  const std::string digest = md5.Finish();
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(digest[static_cast<size_t>(i)]);

  if (!profile.open) {
    if (use) *use = ProfileUse::kNone;
    return true;
  }
  // config5=1 keeps later runs out of the branch that adds the brand. A missing input is written
  // as an empty value, which counts as not stored.
  std::string text = "[Profile]\r\nconfig1=" + GuidToText(guid) + "\r\nconfig2=" + d_mac +
                     "\r\nconfig3=" + d_disk + "\r\nconfig4=" + d_cpu + "\r\nconfig5=1\r\n";
  bool written = utils::ReplaceFileAtomically(profile.path, text);
  if (use) *use = written ? ProfileUse::kRewritten : ProfileUse::kWriteFailed;
  return true;
}

CSeqIDGenerator::~CSeqIDGenerator() = default;

bool CSeqIDGenerator::Generate(uint8_t guid[16]) {
  return GenerateFrom(GatherInputs(), ProfileAppDataFolder(), guid);
}

}  // namespace ZRMacID
