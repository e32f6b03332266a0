// UTF-8 / UTF-16 conversion shared by the platform layers and the program's text utilities.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sysroot::utf {

// Decodes one UTF-8 sequence at s[i] and advances i past the bytes consumed (at least one). An
// invalid sequence (bad lead, missing continuation, overlong form, surrogate, past U+10FFFF) gives
// U+FFFD and *valid = false; a truncated one consumes its maximal invalid prefix.
char32_t DecodeUtf8(std::string_view s, size_t& i, bool* valid);

// Decodes one UTF-16 code point at s[i] and advances i past it. An unpaired surrogate is returned
// as it stands with *valid = false.
char32_t DecodeUtf16(std::u16string_view s, size_t& i, bool* valid);

void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16(std::u16string& out, char32_t cp);

// Invalid UTF-8 becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);

// An unpaired surrogate becomes `bad`.
std::string Utf16ToUtf8(std::u16string_view s, char32_t bad = 0xFFFD);

}  // namespace sysroot::utf
