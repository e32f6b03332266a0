/*
 * Converts between UTF-8 and UTF-16 by passing each character through one char32_t code point. The
 * whole-string functions loop a decoder over the input and hand each result to the matching
 * appender. The decoders move the caller's index forward on every call, bad input included, which
 * is what ends those loops. They read s[i] unchecked, so the index must lie inside the string.
 */
#include "platform/sysroot/utf.h"

namespace sysroot::utf {

char32_t DecodeUtf8(std::string_view s, size_t& i, bool* valid) {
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
  // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so they take the
  // one-byte error branch.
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
  // E0 80 80 passes the byte checks yet gives 0, below its min of 0x800; ED A0 80 gives the
  // surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *valid = false;
    return 0xFFFD;
  }
  return cp;
}

char32_t DecodeUtf16(std::u16string_view s, size_t& i, bool* valid) {
  char32_t c = s[i++];
  *valid = true;
  if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
  }
  if (c >= 0xD800 && c <= 0xDFFF) *valid = false;
  return c;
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

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // No UTF-8 byte yields more than one UTF-16 unit, so this is enough room.
  out.reserve(s.size());
  size_t i = 0;
  bool valid;
  while (i < s.size()) AppendUtf16(out, DecodeUtf8(s, i, &valid));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s, char32_t bad) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool valid;
  while (i < s.size()) {
    char32_t cp = DecodeUtf16(s, i, &valid);
    AppendUtf8(out, valid ? cp : bad);
  }
  return out;
}

}  // namespace sysroot::utf
