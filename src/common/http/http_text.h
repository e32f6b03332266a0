#pragma once
// Text helpers of the WinHTTP requester: trimming and the header/page patterns.

#include <string>
#include <string_view>
#include <vector>

// The text without the leading and trailing characters that belong to `chars`.
std::u16string TrimChars(std::u16string_view text, std::u16string_view chars);

// Runs `pattern` over `text` from left to right, match after match, and appends the first
// captured group of each match to *out unless an equal entry (ignoring letter case) is there.
// False (with *out cleared) when the pattern or the text is empty or the pattern does not parse;
// true otherwise, also when nothing matched.
//
// Pattern syntax: {...} is the captured group, (...) groups without capturing, \b is a blank or
// a tab, \n is a line end (CR LF, CR or LF), +? and *? are lazy; the rest is as in Perl.
// Letter case is ignored.
bool RegexCaptures(std::u16string_view pattern, std::u16string_view text, std::vector<std::u16string>* out);
