// Writer of Windows shortcut files in the "Shell Link" format: a 76-byte header, a LinkInfo
// block with the target's local path, the string data (UTF-16) and the terminal extra-data block.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/process/process.h"
#include "platform/shell/shell.h"
#include "platform/sysroot/sysroot.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kHeaderSize = 0x4C;
// CLSID 00021401-0000-0000-C000-000000000046 in its stored byte order.
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

enum LinkFlags : uint32_t {
  kHasLinkInfo = 0x00000002,
  kHasName = 0x00000004,
  kHasRelativePath = 0x00000008,
  kHasWorkingDir = 0x00000010,
  kHasArguments = 0x00000020,
  kHasIconLocation = 0x00000040,
  kIsUnicode = 0x00000080,
};

constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;

class Writer {
 public:
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void Bytes(const void* p, size_t n) {
    // The format is little-endian, as is every host we build for.
    static_assert(std::endian::native == std::endian::little);
    out.append(static_cast<const char*>(p), n);
  }
  void Ansi(std::string_view s) {
    out.append(s);
    out.push_back('\0');
  }
  void Wide(std::u16string_view s, bool nul) {
    for (char16_t c : s) U16(static_cast<uint16_t>(c));
    if (nul) U16(0);
  }
  void PutU32At(size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
  std::string out;
};

// The shell's own form of a path: backslashes only, repeated ones collapsed.
std::u16string Normalise(std::u16string_view p) {
  std::u16string out;
  for (char16_t c : p) {
    if (c == u'/') c = u'\\';
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  return out;
}

bool IsAbsoluteWithDrive(std::u16string_view p) {
  return p.size() >= 3 && p[0] < 0x80 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == u':' &&
         p[2] == u'\\';
}

// The ANSI form of a text: characters outside ASCII have no sure place in the reader's code page
// and become '?', as the shell writes them; readers take the Unicode form that follows.
std::string AnsiOf(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('?');
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) ++i;
    }
  }
  return out;
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool SameSegment(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::vector<std::u16string_view> Segments(std::u16string_view p) {
  std::vector<std::u16string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(u'\\', i);
    if (j == std::u16string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The target relative to the folder of the link file (".\\x" beside it, "..\\..\\x" above), or
// empty when they are on different drives.
std::u16string RelativePath(std::u16string_view target, std::u16string_view link_path) {
  const std::u16string link = Normalise(link_path);
  if (!IsAbsoluteWithDrive(link) || AsciiLower(link[0]) != AsciiLower(target[0])) return {};
  auto from = Segments(std::u16string_view(link).substr(3));
  if (!from.empty()) from.pop_back();  // the link's own file name
  const auto to = Segments(target.substr(3));
  size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && SameSegment(from[common], to[common])) ++common;
  std::u16string out;
  if (common == from.size()) out = u".\\";
  for (size_t i = common; i < from.size(); ++i) out += u"..\\";
  for (size_t i = common; i < to.size(); ++i) {
    out += to[i];
    if (i + 1 < to.size()) out += u'\\';
  }
  return out;
}

uint64_t FileTime(const struct timespec& t) {
  constexpr int64_t kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970
  const int64_t s = static_cast<int64_t>(t.tv_sec) + kEpochDiff;
  if (s < 0) return 0;
  return static_cast<uint64_t>(s) * 10000000ULL + static_cast<uint64_t>(t.tv_nsec) / 100ULL;
}

void StringData(Writer& w, std::u16string_view s) {
  // CountCharacters is 16 bits: a longer text is cut rather than given a wrapped count.
  if (s.size() > 0xFFFF) s = s.substr(0, 0xFFFF);
  w.U16(static_cast<uint16_t>(s.size()));
  w.Wide(s, false);
}

}  // namespace

std::string EncodeShellLink(const ShellLink& link, std::u16string_view link_path) {
  const std::u16string target = Normalise(link.target);
  if (!IsAbsoluteWithDrive(target)) return {};

  const fs::path native = sysroot::ToNative(target);
  struct stat st {};
  const bool exists = ::stat(native.c_str(), &st) == 0;
  uint32_t serial = 0;
  {
    // The volume's serial number: the host file system's id of the drive's folder.
    struct statvfs sv {};
    const fs::path drive = sysroot::ToNative(target.substr(0, 3));
    if (::statvfs(drive.c_str(), &sv) == 0) serial = static_cast<uint32_t>(sv.f_fsid);
  }

  const std::u16string relative = RelativePath(target, link_path);
  uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!link.description.empty()) flags |= kHasName;
  if (!relative.empty()) flags |= kHasRelativePath;
  if (!link.working_dir.empty()) flags |= kHasWorkingDir;
  if (!link.arguments.empty()) flags |= kHasArguments;
  if (!link.icon_location.empty()) flags |= kHasIconLocation;

  Writer w;
  // ShellLinkHeader.
  w.U32(kHeaderSize);
  w.Bytes(kLinkClsid, sizeof kLinkClsid);
  w.U32(flags);
  w.U32(exists ? (S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive) : 0);
  w.U64(exists ? FileTime(st.st_ctim) : 0);  // creation: the host keeps no birth time here
  w.U64(exists ? FileTime(st.st_atim) : 0);
  w.U64(exists ? FileTime(st.st_mtim) : 0);
  w.U32(exists && S_ISREG(st.st_mode) ? static_cast<uint32_t>(st.st_size & 0xFFFFFFFFu) : 0);
  w.U32(static_cast<uint32_t>(link.icon_index));
  w.U32(static_cast<uint32_t>(link.show_command));
  w.U16(0);  // hot key
  w.U16(0);
  w.U32(0);
  w.U32(0);

  // LinkInfo with the Unicode offsets (header size 0x24).
  const size_t info_at = w.out.size();
  const std::string label;  // the volume label: none
  const std::string ansi_path = AnsiOf(target);
  constexpr uint32_t kInfoHeader = 0x24;
  const uint32_t volume_size = 0x10 + static_cast<uint32_t>(label.size() + 1);
  const uint32_t volume_at = kInfoHeader;
  const uint32_t base_at = volume_at + volume_size;
  const uint32_t suffix_at = base_at + static_cast<uint32_t>(ansi_path.size() + 1);
  const uint32_t base_unicode_at = suffix_at + 1;
  const uint32_t suffix_unicode_at = base_unicode_at + static_cast<uint32_t>((target.size() + 1) * 2);
  const uint32_t info_size = suffix_unicode_at + 2;
  w.U32(info_size);
  w.U32(kInfoHeader);
  w.U32(kVolumeIdAndLocalBasePath);
  w.U32(volume_at);
  w.U32(base_at);
  w.U32(0);  // no network share
  w.U32(suffix_at);
  w.U32(base_unicode_at);
  w.U32(suffix_unicode_at);
  w.U32(volume_size);
  w.U32(kDriveFixed);
  w.U32(serial);
  w.U32(0x10);  // the label follows the four fields
  w.Ansi(label);
  w.Ansi(ansi_path);
  w.Ansi("");  // common path suffix: none
  w.Wide(target, true);
  w.Wide(u"", true);
  if (w.out.size() - info_at != info_size) return {};  // a miscount would make the file unreadable

  // StringData, in the order the format fixes.
  if (flags & kHasName) StringData(w, link.description);
  if (flags & kHasRelativePath) StringData(w, relative);
  if (flags & kHasWorkingDir) StringData(w, Normalise(link.working_dir));
  if (flags & kHasArguments) StringData(w, link.arguments);
  if (flags & kHasIconLocation) StringData(w, link.icon_location);

  w.U32(0);  // terminal extra-data block
  return std::move(w.out);
}

uint32_t SaveShellLink(const ShellLink& link, std::u16string_view link_path) {
  const std::string bytes = EncodeShellLink(link, link_path);
  if (bytes.empty() || link_path.empty()) return process::kErrorInvalidParameter;
  const fs::path target = sysroot::ToNative(link_path);
  if (target.filename().empty()) return process::kErrorInvalidParameter;

  // A private temporary name beside the link, so the rename replaces the link in one step and a
  // reader never sees half a file.
  std::random_device rd;
  fs::path tmp = target;
  tmp += ".tmp" + std::to_string(rd()) + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The file is being created, so a missing name is a missing folder.
    return errno == ENOENT ? process::kErrorPathNotFound : process::ErrnoToWindowsError(errno);
  }
  uint32_t result = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = process::ErrnoToWindowsError(n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (result == 0 && ::fsync(fd) != 0) result = process::ErrnoToWindowsError(errno);
  if (::close(fd) != 0 && result == 0) result = process::ErrnoToWindowsError(errno);
  if (result == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) result = process::ErrnoToWindowsError(errno);
  if (result != 0) ::unlink(tmp.c_str());
  return result;
}

}  // namespace shell
