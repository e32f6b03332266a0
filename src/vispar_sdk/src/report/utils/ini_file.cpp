/*
 * Parses profile text into a list of classified lines, looks values up in that list and rebuilds
 * the text for writing. Reads by file name load and parse the file afresh, and the UTF-16 calls
 * convert to UTF-8 and run the same lookup. Writes share one path: check the entries, read the
 * current file, change its lines, serialize, and rename a temporary file over the old one. The
 * counter cache sits on top of both: it reads a value on first use, then counts in memory and
 * rewrites its files after each step.
 */
#include "vispar_sdk/src/report/utils/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/utils/fd_io.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"

namespace utils {

namespace {

namespace fs = std::filesystem;

// Profile files are a few lines; anything this large is not one of ours and is not loaded.
constexpr size_t kMaxIniBytes = 4u << 20;

// No '\n' here, because Parse has already split the text at it. '\r' is included, so a stray one
// at the edge of a line counts as a blank.
constexpr std::string_view kBlanks = " \t\v\f\r";

// Returns a view into the caller's text, which must outlive it. For " a b " b is 1 and e is 3, so
// the three characters "a b" remain; inner blanks stay.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Leading blanks stay, which is what sets a caller's default apart from a value read from a file.
std::string_view TrimRight(std::string_view s) {
  size_t e = s.find_last_not_of(kBlanks);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// Folds only A to Z, independent of the locale. Bytes of non-ASCII UTF-8 characters must match
// exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Expects trimmed text. Blanks inside the quotes survive, because trimming comes first. The size
// test keeps a lone quote from being taken as both ends of a pair.
std::string_view Dequote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// The writer needs the difference: kMissing lets it start a new file, kFailed makes it give up.
// Plain reads treat both as an empty file.
enum class ReadResult { kOk, kMissing, kFailed };

// Reads a whole regular file of bounded size.
ReadResult ReadBounded(const fs::path& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT means missing. A file that exists but may not be opened is a failure, so a write
  // does not replace it.
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  struct stat st {};
  // A folder can be opened read-only too, so the type is checked on the open descriptor. This also
  // bounds the allocation below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxIniBytes) {
    ::close(fd);
    return ReadResult::kFailed;
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  const size_t got = ReadUpTo(fd, data.data(), data.size());
  ::close(fd);
  // If the file shrank after fstat, this drops the zero bytes that resize put at the end.
  data.resize(got);
  *out = std::move(data);
  return ReadResult::kOk;
}

IniText LoadIni(std::string_view file) {
  std::string bytes;
  if (ReadBounded(sysroot::ToNative(file), &bytes) != ReadResult::kOk) return IniText::Parse("");
  return IniText::Parse(bytes);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Refuses what Parse would read back differently: a key "a=b" would come back as "a", and one
// starting with '[' or ';' would become a header or a comment. Line breaks are searched in the
// untrimmed texts, because Trim would hide a '\r' at the edge. A value may contain '=', since only
// the first one on a line splits it.
bool AcceptableEntry(std::string_view section, std::string_view key, std::string_view value) {
  std::string_view sec = Trim(section);
  std::string_view k = Trim(key);
  if (sec.empty() || k.empty()) return false;
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
  if (sec.find(']') != std::string_view::npos) return false;
  if (k.find('=') != std::string_view::npos || k.front() == '[' || k.front() == ';') return false;
  return true;
}

// size includes room for a terminator, so 259 keeps at most 258 units. Size 0 is handled first
// because size - 1 would wrap.
std::u16string CutUnits(std::u16string s, size_t size) {
  if (size == 0) return {};
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

}  // namespace

// ---- IniText ----------------------------------------------------------------------------------

IniText IniText::Parse(std::string_view bytes) {
  IniText ini;
  // Left in place, the mark would be part of the first line and hide a section header there. The
  // flag lets Serialize put it back.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    ini.bom_ = true;
    bytes.remove_prefix(3);
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    // A last line without '\n' runs to the end of the text. A text that ends in '\n' gives no
    // extra empty line.
    std::string_view raw = bytes.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // Serialize adds "\r\n" itself, so a kept '\r' would be doubled on each rewrite.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line;
    line.text = std::string(raw);
    std::string_view t = Trim(raw);
    if (!t.empty() && t.front() == '[') {
      std::string_view inner = t.substr(1);
      size_t close = inner.find(']');
      line.kind = Kind::kSection;
      // Without a closing bracket, close is npos and the rest of the line is the name: "[abc"
      // opens section "abc".
      line.name = std::string(Trim(inner.substr(0, close)));
    } else if (!t.empty() && t.front() != ';' && t.find('=') != std::string_view::npos) {
      // The first '=' splits, so "a=b=c" has key "a" and value "b=c". Lines with no '=' stay
      // kOther and are only carried along.
      line.kind = Kind::kEntry;
      line.name = std::string(Trim(t.substr(0, t.find('='))));
    }
    ini.lines_.push_back(std::move(line));
  }
  return ini;
}

std::optional<std::string> IniText::Find(std::string_view section, std::string_view key) const {
  section = Trim(section);
  key = Trim(key);
  bool in_section = false;
  for (const Line& line : lines_) {
    if (line.kind == Kind::kSection) {
      // Recomputed at each header, so a later section of the same name is searched as well. Set
      // works on the first one, which Find reaches first.
      in_section = SameName(line.name, section);
    } else if (line.kind == Kind::kEntry && in_section && SameName(line.name, key)) {
      std::string_view text = line.text;
      // Entry lines contain '=' by construction, both from Parse and from Set, so find cannot fail
      // here.
      std::string_view value = Trim(text.substr(text.find('=') + 1));
      return std::string(Dequote(value));
    }
  }
  return std::nullopt;
}

void IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  // lines_.size() stands for "no such section".
  size_t header = lines_.size();
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Kind::kSection && SameName(lines_[i].name, section)) {
      header = i;
      break;
    }
  }
  if (header == lines_.size()) {
    lines_.push_back(Line{Kind::kSection, "[" + std::string(section) + "]", std::string(section)});
    lines_.push_back(Line{Kind::kEntry, std::string(key) + "=" + std::string(value),
                          std::string(key)});
    return;
  }
  // Starts at the header, so a section without entries gets the key right below it. With the
  // header at 3, entries at 4 and 5 and a blank line at 6, the new line goes in at 6 and the blank
  // moves to 7.
  size_t last_entry = header;
  for (size_t i = header + 1; i < lines_.size() && lines_[i].kind != Kind::kSection; ++i) {
    if (lines_[i].kind != Kind::kEntry) continue;
    if (SameName(lines_[i].name, key)) {
      // Keeps the file's spelling of the key but not the blanks around it: setting "count" to 2
      // turns "Count = 1" into "Count=2".
      lines_[i].text = lines_[i].name + "=" + std::string(value);
      return;
    }
    last_entry = i;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last_entry + 1),
                Line{Kind::kEntry, std::string(key) + "=" + std::string(value), std::string(key)});
}

// A file read with bare '\n' line ends comes out with CRLF throughout.
std::string IniText::Serialize() const {
  std::string out;
  if (bom_) out = "\xEF\xBB\xBF";
  for (const Line& line : lines_) {
    out += line.text;
    out += "\r\n";
  }
  return out;
}

// ---- Reading ----------------------------------------------------------------------------------

std::string ProfileString(const IniText& ini, std::string_view section, std::string_view key,
                          std::string_view def, size_t size) {
  if (size == 0) return {};
  std::optional<std::string> v = ini.Find(section, key);
  // The default is not dequoted, unlike a value found in the file.
  std::string value = v ? std::move(*v) : std::string(TrimRight(def));
  if (value.size() > size - 1) value.resize(size - 1);
  return value;
}

// Reads an optional sign, an optional "0x", then digits up to the first other character. "12abc"
// gives 12; "-0x1F" collects 31 and returns 4294967265.
uint32_t ProfileInt(const IniText& ini, std::string_view section, std::string_view key,
                    int32_t def) {
  std::optional<std::string> v = ini.Find(section, key);
  if (!v) return static_cast<uint32_t>(def);
  std::string_view s = *v;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  uint32_t base = 10;
  // A bare "0x" stays decimal and gives 0, because reading stops at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint32_t n = 0;  // wraps like the 32-bit original
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    n = n * base + d;
  }
  return negative ? 0u - n : n;
}

std::string GetPrivateProfileStringA(std::string_view section, std::string_view key,
                                     std::string_view def, size_t size, std::string_view file) {
  return ProfileString(LoadIni(file), section, key, def, size);
}

std::u16string GetPrivateProfileStringW(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view def, size_t size,
                                        std::u16string_view file) {
  // Asks for the uncut value, because size counts UTF-16 units here and cutting UTF-8 bytes first
  // would give a different length.
  std::string value =
      ProfileString(LoadIni(WideToUtf8(file)), WideToUtf8(section), WideToUtf8(key),
                    WideToUtf8(def), std::numeric_limits<size_t>::max());
  return CutUnits(Utf8ToWide(value), size);
}

uint32_t GetPrivateProfileIntA(std::string_view section, std::string_view key, int32_t def,
                               std::string_view file) {
  return ProfileInt(LoadIni(file), section, key, def);
}

// ---- Writing ----------------------------------------------------------------------------------

bool ReplaceFileAtomically(const fs::path& path, std::string_view bytes, Flush flush) {
  fs::path dir = path.parent_path();
  // The temporary file must be in the target's folder, since rename cannot cross file systems.
  // "a/b.ini" gives the template "a/.b.ini.XXXXXX", and mkostemp writes the real name into tmpl
  // for the calls below.
  std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                     path.filename().string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  // On disk before the rename, or a crash could leave the new name over an empty file.
  if (ok && flush == Flush::kToDisk && ::fsync(fd) != 0) ok = false;
  // close can report a delayed write error, so it has to succeed before the old file is replaced.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  if (flush == Flush::kToCache) return true;
  // And the rename itself, which lives in the folder.
  const int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place by now; false only means the rename may not be on the disk
  // yet.
  if (dfd < 0) return false;
  ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

// Checks the whole batch before touching the file, so one bad entry leaves nothing half applied.
// If two entries name the same key, the later one wins.
bool WritePrivateProfileStrings(std::string_view file, const std::vector<IniEntry>& entries, Flush flush) {
  for (const IniEntry& e : entries) {
    if (!AcceptableEntry(e.section, e.key, e.value)) return false;
  }
  fs::path native = sysroot::ToNative(file);
  std::string bytes;
  // A file that exists but cannot be read is left alone rather than replaced by our few lines.
  if (ReadBounded(native, &bytes) == ReadResult::kFailed) return false;
  IniText ini = IniText::Parse(bytes);
  for (const IniEntry& e : entries) ini.Set(e.section, e.key, e.value);
  return ReplaceFileAtomically(native, ini.Serialize(), flush);
}

bool WritePrivateProfileStringA(std::string_view section, std::string_view key,
                                std::string_view value, std::string_view file) {
  return WritePrivateProfileStrings(
      file, {IniEntry{std::string(section), std::string(key), std::string(value)}});
}

bool WritePrivateProfileStringW(std::u16string_view section, std::u16string_view key,
                                std::u16string_view value, std::u16string_view file) {
  return WritePrivateProfileStrings(
      WideToUtf8(file), {IniEntry{WideToUtf8(section), WideToUtf8(key), WideToUtf8(value)}});
}

// ---- IniCache ---------------------------------------------------------------------------------

IniCache& IniCache::Instance() {
  // Never destroyed: report threads may count an event while the process exits.
  static IniCache* cache = new IniCache();
  return *cache;
}

int64_t IniCache::Increment(std::u16string_view file, std::u16string_view section,
                            std::u16string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& keys = values_[std::u16string(file)][std::u16string(section)];
  auto it = keys.find(std::u16string(key));
  if (it == keys.end()) {
    // An absent key reads as "0", so its first step returns 1.
    std::u16string read = GetPrivateProfileStringW(section, key, u"0", 259, file);
    it = keys.emplace(std::u16string(key), std::move(read)).first;
  }
  std::string text = WideToUtf8(it->second);
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);  // out of range saturates, as _wtoi64 does
  if (end == text.c_str()) n = 0;
  // Added as unsigned because signed overflow is undefined: 9223372036854775807 steps to
  // -9223372036854775808.
  int64_t next = static_cast<int64_t>(static_cast<uint64_t>(n) + 1u);
  it->second = Utf8ToWide(std::to_string(next));
  // Still under the lock, so rewrites happen in the order of the steps. If one fails, the value
  // stays cached and goes out with the next flush.
  FlushLocked();
  return next;
}

// The caller must hold mu_. Each file gets its cached values in one batch, whichever of them
// changed.
void IniCache::FlushLocked() {
  for (const auto& [file, sections] : values_) {
    std::vector<IniEntry> entries;
    for (const auto& [section, keys] : sections) {
      for (const auto& [key, value] : keys) {
        entries.push_back(IniEntry{WideToUtf8(section), WideToUtf8(key), WideToUtf8(value)});
      }
    }
    // Rewritten for every event on the reporting thread: two disk flushes per event would make
    // each report wait for the disk (and split a burst of events into many store commits). The
    // rename still makes every rewrite whole, and survives a killed process; only a power cut can
    // lose the last steps, which repeats some log ids.
    WritePrivateProfileStrings(WideToUtf8(file), entries, Flush::kToCache);
  }
}

}  // namespace utils
