// Key and value names: UTF-16 checks, case folding, path splitting; texts of error codes.
#include <string>

#include "platform/registry/detail.h"
#include "platform/sysroot/utf.h"

namespace registry {
namespace detail {

namespace {

// Turns registry names between UTF-16 and UTF-8 and folds them to upper case, so that names
// differing in case can be matched by comparing folded text. Paths are cut at the first NUL, split
// and checked, and each part is kept twice, as written and folded; the Join functions build full
// paths from either form. Failed checks return a status and leave a readable reason in this
// per-thread string, which LastErrorDetail reads, so it must be asked on the thread that made the
// call.
thread_local std::string t_detail;

// UTF-16 -> UTF-8; an unpaired surrogate becomes U+FFFD when lossy, else fails.
bool Convert(std::u16string_view s, bool lossy, std::string* out) {
  out->clear();
  out->reserve(s.size());
  size_t i = 0;
  bool valid;
  while (i < s.size()) {
    char32_t cp = sysroot::utf::DecodeUtf16(s, i, &valid);
    if (!valid) {
      // Text before the bad unit is already in *out, so a caller must discard it on false, as
      // Utf8Strict does.
      if (!lossy) return false;
      cp = 0xFFFD;
    }
    sysroot::utf::AppendUtf8(*out, cp);
  }
  return true;
}

// One unit maps to one unit, so folding keeps the length, and surrogate halves pass through
// unchanged. Letters outside the ranges below, such as 0x3AC, match by exact value.
char16_t UpcaseUnit(char16_t c) {
  if (c < 0x61) return c;
  if (c <= 0x7A) return static_cast<char16_t>(c - 0x20);
  if (c < 0xE0) return c;
  // 0xE9 becomes 0xC9, but 0xF7 is the division sign and has no case.
  if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c <= 0x17F) {
    // Latin Extended-A pairs: upper case first, except in the two runs that start odd.
    const bool odd = (c & 1) != 0;
    // 0x101 gives 0x100 by the odd rule and 0x13A gives 0x139 by the even one. 0x131, 0x138, 0x149
    // and 0x17F lie outside these runs and stay as they are.
    if ((c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && odd) return c - 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !odd) return c - 1;
    return c;
  }
  // Final sigma 0x3C2 folds to 0x3A3, the same as plain sigma 0x3C3; subtracting 0x20 would give
  // 0x3A2, which is no letter.
  if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? 0x3A3 : static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

std::u16string_view UpToNul(std::u16string_view s) {
  const size_t n = s.find(u'\0');
  return n == std::u16string_view::npos ? s : s.substr(0, n);
}

}  // namespace

std::optional<std::string> Utf8Strict(std::u16string_view s) {
  std::string out;
  if (!Convert(s, false, &out)) return std::nullopt;
  return out;
}

std::u16string Upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = UpcaseUnit(c);
  return out;
}

Status SplitKeyPath(std::u16string_view path, KeyPathParts* out) {
  out->names.clear();
  out->folds.clear();
  path = UpToNul(path);
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part.size() > kMaxKeyNameChars) {
      SetDetail("a key name is longer than 255 characters");
      return ERROR_INVALID_PARAMETER;
    }
    auto name = Utf8Strict(part);
    auto fold = Utf8Strict(Upcase(part));
    if (!name || !fold) {
      SetDetail("a key name is not valid UTF-16 (unpaired surrogate)");
      return ERROR_INVALID_PARAMETER;
    }
    out->names.push_back(std::move(*name));
    out->folds.push_back(std::move(*fold));
    // Tested after the push, so 512 parts pass and the 513th fails.
    if (out->names.size() > kMaxKeyDepth) {
      SetDetail("the key path is deeper than 512 levels");
      return ERROR_INVALID_PARAMETER;
    }
  }
  return ERROR_SUCCESS;
}

// An empty name passes, as the registry uses it for a key's default value. *utf8 and *fold are
// written only on success.
Status CheckValueName(std::u16string_view name, std::string* utf8, std::string* fold) {
  name = UpToNul(name);
  if (name.size() > kMaxValueNameChars) {
    SetDetail("a value name is longer than 16383 characters");
    return ERROR_INVALID_PARAMETER;
  }
  auto n = Utf8Strict(name);
  auto f = Utf8Strict(Upcase(name));
  if (!n || !f) {
    SetDetail("a value name is not valid UTF-16 (unpaired surrogate)");
    return ERROR_INVALID_PARAMETER;
  }
  *utf8 = std::move(*n);
  *fold = std::move(*f);
  return ERROR_SUCCESS;
}

// A count below the number of parts gives the path of an ancestor, and 0 gives base itself. An
// empty base adds no leading backslash: parts A and B give A\B.
static std::string Join(const std::string& base, const std::vector<std::string>& parts, size_t count) {
  std::string out = base;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += parts[i];
  }
  return out;
}

std::string JoinFold(const std::string& base, const KeyPathParts& parts, size_t count) {
  return Join(base, parts.folds, count);
}

std::string JoinPath(const std::string& base, const KeyPathParts& parts, size_t count) {
  return Join(base, parts.names, count);
}

void SetDetail(std::string text) { t_detail = std::move(text); }
void ClearDetail() { t_detail.clear(); }

}  // namespace detail

std::string LastErrorDetail() { return detail::t_detail; }

std::optional<std::u16string> FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  bool valid;
  while (i < s.size()) {
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const char32_t cp = sysroot::utf::DecodeUtf8(s, i, &valid);
    if (!valid) return std::nullopt;
    sysroot::utf::AppendUtf16(out, cp);
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  detail::Convert(s, true, &out);
  return out;
}

// hklm\Software gives HKEY_LOCAL_MACHINE and Software. Without a backslash the whole text is the
// root name and the rest is empty. The rest is not checked here; SplitKeyPath does that.
std::optional<std::pair<HKEY, std::u16string>> ParseRootedPath(std::u16string_view path) {
  static constexpr struct {
    std::u16string_view name;
    HKEY hive;
  } kRoots[] = {
      {u"HKLM", HKEY_LOCAL_MACHINE},        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {u"HKCU", HKEY_CURRENT_USER},         {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {u"HKCR", HKEY_CLASSES_ROOT},         {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
  };
  const size_t sep = path.find(u'\\');
  const std::u16string head = detail::Upcase(path.substr(0, sep));
  for (const auto& r : kRoots) {
    if (head == r.name) {
      std::u16string rest = sep == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(sep + 1));
      return std::make_pair(r.hive, std::move(rest));
    }
  }
  return std::nullopt;
}

// Folding keeps the length, so unequal sizes settle the answer without folding.
bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && detail::Upcase(a) == detail::Upcase(b);
}

// Gives the long form, which ParseRootedPath accepts back; any other handle gives an empty string.
std::u16string HiveName(HKEY hive) {
  if (hive == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
  if (hive == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
  if (hive == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
  return {};
}

std::string ErrorText(Status code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_REGISTRY_IO_FAILED: return "An I/O operation initiated by the registry failed.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: return "Registry error " + std::to_string(code) + ".";
  }
}

}  // namespace registry
