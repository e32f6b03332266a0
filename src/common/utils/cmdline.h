#pragma once
// utils: the command line handed to the programs the installer starts.
#include <map>
#include <string>
#include <string_view>

namespace utils {

// Option name -> value (UTF-8), in ascending byte order of the names.
using OptionMap = std::map<std::string, std::string>;

// The value as one argument followed by a blank: every backslash doubled, then every double
// quote preceded by a backslash, all between double quotes; an empty value gives "" and a blank.
std::u16string QuoteArg(std::string_view value);

// "--name " and QuoteArg(value) for every entry, in the map's order; empty for an empty map.
std::u16string BuildCommandLine(const OptionMap& options);

// Every occurrence of from replaced by to, left to right, going on after each inserted text.
// An empty from leaves the text as it is.
std::string ReplaceText(std::string_view text, std::string_view from, std::string_view to);

}  // namespace utils
