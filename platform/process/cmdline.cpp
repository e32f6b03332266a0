// Splitting a Windows command line into argv.
#include <cctype>

#include "platform/process/process.h"

namespace process {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t RunLength(std::string_view s, size_t i, char c) {
  size_t j = i;
  while (j < s.size() && s[j] == c) ++j;
  return j - i;
}

// Looks at the quoted part that starts at `from` (just after its opening quote): true when every
// run of backslashes that does not stand before a quote has even length, which is how the
// builder's quoting (every backslash doubled) leaves it.
bool BackslashesDoubled(std::string_view s, size_t from) {
  size_t k = from;
  while (k < s.size()) {
    if (s[k] == '\\') {
      size_t m = RunLength(s, k, '\\');
      size_t j = k + m;
      if (j < s.size() && s[j] == '"') {
        k = (m % 2) ? j + 1 : j;  // an odd run makes the quote literal
      } else {
        if (m % 2) return false;
        k = j;
      }
      continue;
    }
    if (s[k] == '"') {
      if (k + 1 < s.size() && s[k + 1] == '"') {
        k += 2;
        continue;
      }
      break;  // end of the quoted part
    }
    ++k;
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    bool halve = false;
    while (i < n) {
      const char c = s[i];
      if (!quoted && IsBlank(c)) break;
      if (c == '\\') {
        size_t m = RunLength(s, i, '\\');
        size_t j = i + m;
        if (j < n && s[j] == '"') {
          arg.append(m / 2, '\\');
          if (m % 2) {
            arg.push_back('"');
            i = j + 1;
          } else {
            i = j;
          }
        } else {
          arg.append(quoted && halve ? m / 2 : m, '\\');
          i = j;
        }
        continue;
      }
      if (c == '"') {
        if (!quoted) {
          quoted = true;
          halve = BackslashesDoubled(s, i + 1);
          ++i;
        } else if (i + 1 < n && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = false;
          ++i;
        }
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool IsUrl(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t k = 1; k < colon; ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace process
