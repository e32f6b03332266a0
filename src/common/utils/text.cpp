/*
 * Converts text between UTF-8 and UTF-16, writes bytes as hexadecimal or percent escapes, and
 * derives a language and country from the machine's locale. The decoding itself is left to
 * sysroot::utf; the two UTF-16 to UTF-8 conversions differ only in the replacement character they
 * hand over. Both locale getters parse the locale anew through LocaleParts, so nothing is cached
 * between calls.
 */
#include "common/utils/text.h"

#include <cctype>
#include <cstdlib>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf.h"

namespace utils {

namespace {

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
  // Without a separator sep is npos: substr then takes the whole string as the language and
  // country stays empty.
  size_t sep = loc.find_first_of("_-");
  lang = loc.substr(0, sep);
  if (sep != std::string::npos) country = loc.substr(sep + 1);
  auto alpha = [](const std::string& x, size_t lo, size_t hi) {
    if (x.size() < lo || x.size() > hi) return false;
    for (unsigned char c : x)
      if (!std::isalpha(c)) return false;
    return true;
  };
  // A part that is not two or three letters is dropped: "C" and "POSIX" give no language, and
  // "es_419" keeps "es" but loses its country.
  if (!alpha(lang, 2, 3)) lang.clear();
  if (!alpha(country, 2, 3)) country.clear();
  for (auto& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {lang, country};
}

}  // namespace

std::u16string Utf8ToWide(std::string_view s) { return sysroot::utf::Utf8ToUtf16(s); }

std::string WideToUtf8(std::u16string_view s) { return sysroot::utf::Utf16ToUtf8(s, 0xFFFD); }

std::string WideToAnsi(std::u16string_view s) { return sysroot::utf::Utf16ToUtf8(s, U'?'); }

bool IsValidUtf8(std::string_view s) {
  // DecodeUtf8 moves i forward; the loop ends at the first invalid sequence.
  size_t i = 0;
  bool valid = true;
  while (i < s.size() && valid) sysroot::utf::DecodeUtf8(s, i, &valid);
  return valid;
}

std::string MakeValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  // The flag is only there because DecodeUtf8 wants one; its result is appended either way.
  bool valid;
  while (i < s.size()) sysroot::utf::AppendUtf8(out, sysroot::utf::DecodeUtf8(s, i, &valid));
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
    // isalnum depends on the C locale, so the range test keeps bytes from 0x80 up escaped: 0xC3
    // becomes "%C3".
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

// "de_DE.UTF-8" gives "de-DE"; with neither part known the result is
// "DEFAULT_VALUE-DEFAULT_VALUE".
std::u16string GetLocaleName() {
  auto [lang, country] = LocaleParts();
  return (lang.empty() ? u"DEFAULT_VALUE" : Utf8ToWide(lang)) + u"-" + GetCountryCode();
}

}  // namespace utils
