/*
 * Trims UTF-16 text and collects regex captures from it, with PCRE2 matching on UTF-8 copies.
 * RegexCaptures rewrites the pattern with Translate, compiles it, then scans the text in one loop,
 * turning each capture back into UTF-16 and comparing it with the results so far. No state
 * survives a call, and the deleters free the PCRE2 objects on every return path.
 */
#include "common/http/http_text.h"

// Must precede pcre2.h: it maps the unsuffixed pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "common/utils/text.h"

namespace {

// Only A-Z folds, so captures differing in the case of an accented letter stay separate entries.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The pattern in PCRE2's own syntax.
std::string Translate(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // The pair is consumed together, so \{ stays a literal brace and opens no group. A lone
    // backslash at the end is copied as it is.
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[++i];
      // Example: x:\b*{.+?}\n becomes x:[ \t]*(.+?)(?:\r\n|\r|\n). CR LF is tried first so that it
      // counts as one line end.
      if (!in_class && n == 'b') out += "[ \\t]";
      else if (!in_class && n == 'n') out += "(?:\\r\\n|\\r|\\n)";
      else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    switch (c) {
      case '[':
        in_class = true;
        out += c;
        // A ']' right after '[' or '[^' is a literal member.
        if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
        if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
        break;
      // Outside a class a brace is a group, not a repeat count: a{2} becomes a(2).
      case '{': out += '('; break;
      case '}': out += ')'; break;
      case '(': out += "(?:"; break;
      default: out += c;
    }
  }
  return out;
}

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};

}  // namespace

std::u16string TrimChars(std::u16string_view text, std::u16string_view chars) {
  size_t b = text.find_first_not_of(chars);
  if (b == std::u16string_view::npos) return {};
  size_t e = text.find_last_not_of(chars);
  // For "  ab " and a blank, b is 2 and e is 3, so two characters remain.
  return std::u16string(text.substr(b, e - b + 1));
}

bool RegexCaptures(std::u16string_view pattern, std::u16string_view text, std::vector<std::u16string>* out) {
  out->clear();
  if (pattern.empty() || text.empty()) return false;
  const std::string pat = Translate(utils::WideToUtf8(pattern));
  const std::string subject = utils::WideToUtf8(text);

  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(),
                                                            PCRE2_CASELESS | PCRE2_UTF, &errcode, &erroff, nullptr));
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextFree> mctx(pcre2_match_context_create(nullptr));
  if (!md || !mctx) return false;
  // Bounded work on hostile input: the matcher gives up instead of running away.
  pcre2_set_match_limit(mctx.get(), 10'000'000);
  pcre2_set_heap_limit(mctx.get(), 64 * 1024);  // KiB

  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  PCRE2_SIZE start = 0;
  while (start <= subject.size()) {
    int rc = pcre2_match(code.get(), s, subject.size(), start, 0, md.get(), mctx.get());
    if (rc < 0) break;  // no further match (or a limit was hit: keep what was found)
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // A group on an alternative that was not taken is unset; that match adds nothing, but the scan
    // goes on.
    if (rc > 1 && ov[2] != PCRE2_UNSET) {
      std::u16string cap = utils::Utf8ToWide(std::string_view(subject).substr(ov[2], ov[3] - ov[2]));
      bool seen = false;
      for (const auto& e : *out) {
        if (EqualsIgnoringCase(e, cap)) {
          seen = true;
          break;
        }
      }
      if (!seen) out->push_back(std::move(cap));
    }
    if (ov[1] > ov[0]) {
      start = ov[1];
    } else {
      // An empty match: step over one whole character.
      start = ov[1] + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
  }
  return true;
}
