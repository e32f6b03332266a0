// Private memory of a process, from its maps listing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/process/process.h"

namespace process {

namespace {

bool ParseHex(std::string_view s, uint64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The next blank-separated field of line at pos (pos moves past it).
std::string_view Field(std::string_view line, size_t* pos) {
  while (*pos < line.size() && line[*pos] == ' ') ++*pos;
  const size_t start = *pos;
  while (*pos < line.size() && line[*pos] != ' ') ++*pos;
  return line.substr(start, *pos - start);
}

}  // namespace

uint64_t PrivateBytesOfMaps(std::string_view maps) {
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < maps.size()) {
    size_t eol = maps.find('\n', pos);
    if (eol == std::string_view::npos) eol = maps.size();
    const std::string_view line = maps.substr(pos, eol - pos);
    pos = eol + 1;
    // "start-end perms offset dev inode   path"
    size_t p = 0;
    const std::string_view range = Field(line, &p);
    const std::string_view perms = Field(line, &p);
    Field(line, &p);  // offset
    Field(line, &p);  // device
    const std::string_view inode = Field(line, &p);
    while (p < line.size() && line[p] == ' ') ++p;
    const std::string_view path = line.substr(p);
    const size_t dash = range.find('-');
    uint64_t lo = 0, hi = 0;
    if (dash == std::string_view::npos || perms.size() < 4 || !ParseHex(range.substr(0, dash), &lo) ||
        !ParseHex(range.substr(dash + 1), &hi) || hi < lo)
      continue;
    if (perms[3] != 'p') continue;                                           // shared
    if (perms[0] == '-' && perms[1] == '-' && perms[2] == '-') continue;     // reserved only
    if (path == "[vdso]" || path == "[vvar]" || path == "[vsyscall]") continue;
    const bool file_backed = !inode.empty() && inode != "0";
    if (file_backed && perms[1] != 'w') continue;
    total += hi - lo;
  }
  return total;
}

std::optional<uint64_t> GetPrivateMemoryBytes(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (64u << 20)) break;  // a listing this long is cut, not held whole
  }
  ::close(fd);
  // A process that ended while it was read gives an empty listing.
  if (!ok || text.empty()) return std::nullopt;
  return PrivateBytesOfMaps(text);
}

}  // namespace process
