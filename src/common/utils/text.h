#pragma once
// utils: text conversions and encodings.
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// UTF-8 -> UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToWide(std::string_view s);
// UTF-16 -> UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view s);
// UTF-16 -> the ANSI code page, which is UTF-8 here; unpaired surrogates become '?'.
std::string WideToAnsi(std::u16string_view s);
// Same text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string MakeValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string ToHexUpper(std::string_view bytes);
std::string ToHexUpper(const uint8_t* bytes, size_t n);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX (upper case).
std::string UrlEncode(std::string_view bytes);

// ISO 3166 country name of the user's locale ("DEFAULT_VALUE" when unknown).
std::u16string GetCountryCode();
// ISO 639 language name, "-", country code.
std::u16string GetLocaleName();

}  // namespace utils
