#include "common/utils/text.h"

#include <cctype>
#include <cstdlib>

#include "platform/sysroot/sysroot.h"

namespace utils {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point (U+FFFD when invalid) and advances i
// past the bytes consumed (at least one).
char32_t DecodeOne(std::string_view s, size_t& i, bool* valid) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *valid = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    *valid = false;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size() || (b(j) & 0xC0) != 0x80) {
      // Replace the maximal invalid prefix with one U+FFFD, as the Windows converter does.
      i = j;
      *valid = false;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(j) & 0x3F);
  }
  i = j;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *valid = false;
    return 0xFFFD;
  }
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string WideToUtf8With(std::u16string_view s, char32_t bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = bad;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Locale as "ll-CC" from machine.json "locale", else from LC_ALL / LC_MESSAGES / LANG.
std::pair<std::string, std::string> LocaleParts() {
  std::string loc;
  if (auto m = sysroot::MachineString("locale")) {
    loc = *m;
  } else {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) {
        loc = v;
        break;
      }
    }
  }
  // "zh_CN.UTF-8@x" -> "zh", "CN"
  loc = loc.substr(0, loc.find_first_of(".@"));
  std::string lang, country;
  size_t sep = loc.find_first_of("_-");
  lang = loc.substr(0, sep);
  if (sep != std::string::npos) country = loc.substr(sep + 1);
  auto alpha = [](const std::string& x, size_t lo, size_t hi) {
    if (x.size() < lo || x.size() > hi) return false;
    for (unsigned char c : x)
      if (!std::isalpha(c)) return false;
    return true;
  };
  if (!alpha(lang, 2, 3)) lang.clear();
  if (!alpha(country, 2, 3)) country.clear();
  for (auto& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {lang, country};
}

}  // namespace

std::u16string Utf8ToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  bool valid;
  while (i < s.size()) {
    char32_t cp = DecodeOne(s, i, &valid);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view s) { return WideToUtf8With(s, 0xFFFD); }

std::string WideToAnsi(std::u16string_view s) { return WideToUtf8With(s, U'?'); }

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  bool valid = true;
  while (i < s.size() && valid) DecodeOne(s, i, &valid);
  return valid;
}

std::string MakeValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  bool valid;
  while (i < s.size()) AppendUtf8(out, DecodeOne(s, i, &valid));
  return out;
}

std::string ToHexUpper(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string ToHexUpper(std::string_view bytes) {
  return ToHexUpper(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string UrlEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

std::u16string GetCountryCode() {
  auto [lang, country] = LocaleParts();
  return country.empty() ? u"DEFAULT_VALUE" : Utf8ToWide(country);
}

std::u16string GetLocaleName() {
  auto [lang, country] = LocaleParts();
  return (lang.empty() ? u"DEFAULT_VALUE" : Utf8ToWide(lang)) + u"-" + GetCountryCode();
}

}  // namespace utils
