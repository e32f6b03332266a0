/*
 * Turns option names and UTF-8 values into one wide command line, escaping each value through two
 * passes of ReplaceText.
 */
#include "common/utils/cmdline.h"

#include "common/utils/text.h"

namespace utils {

std::string ReplaceText(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving on, and the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::u16string QuoteArg(std::string_view value) {
  if (value.empty()) return u"\"\" ";
  // Backslashes first, so that the ones added before quotes are not doubled again.
  std::string v = ReplaceText(value, "\\", "\\\\");
  // In full, C:\x "y" becomes "C:\\x \"y\"" and a blank.
  v = ReplaceText(v, "\"", "\\\"");
  return Utf8ToWide("\"" + v + "\" ");
}

std::u16string BuildCommandLine(const OptionMap& options) {
  std::u16string out;
  for (const auto& [name, value] : options) {
    // Names go in unescaped.
    out += Utf8ToWide("--" + name + " ");
    out += QuoteArg(value);
  }
  return out;
}

}  // namespace utils
