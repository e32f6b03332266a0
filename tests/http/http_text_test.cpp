// The requester's text helpers: trimming and the pattern captures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/http_text.h"

namespace {

using Caps = std::vector<std::u16string>;

Caps Captures(std::u16string_view pattern, std::u16string_view text, bool* ok = nullptr) {
  Caps out{u"stale"};
  bool r = RegexCaptures(pattern, text, &out);
  if (ok) *ok = r;
  return out;
}

TEST(TrimChars, TrimsBothEnds) {
  EXPECT_EQ(TrimChars(u"  a b  ", u" "), u"a b");
  EXPECT_EQ(TrimChars(u"\t; x ;\t", u" \t;"), u"x");
  EXPECT_EQ(TrimChars(u"    ", u" "), u"");
  EXPECT_EQ(TrimChars(u"", u" "), u"");
  EXPECT_EQ(TrimChars(u"abc", u""), u"abc");
}

TEST(RegexCaptures, HeaderPatterns) {
  const std::u16string block =
      u"HTTP/1.1 200 OK\r\n"
      u"content-type: text/html; CHARSET=gb_2312-80\r\n"
      u"content-length: 10\r\n"
      u"Set-Cookie: a=1; path=/\r\n"
      u"set-cookie:\t \tb=2\r\n"
      u"Set-Cookie: A=1; PATH=/\r\n"
      u"\r\n";
  EXPECT_EQ(Captures(u"charset={[A-Za-z0-9\\-_]+}", block), Caps{u"gb_2312-80"});
  EXPECT_EQ(Captures(u"Content-Length: {[0-9]+}", block), Caps{u"10"});
  // Lazy up to the line end; a value equal but for letter case is kept once.
  EXPECT_EQ(Captures(u"Set-Cookie:\\b*{.+?}\\n", block), (Caps{u"a=1; path=/", u"b=2"}));
}

TEST(RegexCaptures, PagePatternsAndEdges) {
  bool ok = false;
  EXPECT_EQ(Captures(u"{<html>}", u"<HTML><body>", &ok), Caps{u"<HTML>"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(Captures(u"{</html>}", u"<HTML><body>", &ok), Caps{});
  EXPECT_TRUE(ok) << "no match is still a success";

  EXPECT_EQ(Captures(u"", u"text", &ok), Caps{});
  EXPECT_FALSE(ok);
  EXPECT_EQ(Captures(u"{a}", u"", &ok), Caps{});
  EXPECT_FALSE(ok);
  EXPECT_EQ(Captures(u"{[a-}", u"abc", &ok), Caps{});
  EXPECT_FALSE(ok) << "a pattern that does not parse";

  // Parentheses group without capturing; the braces capture.
  EXPECT_EQ(Captures(u"(x|y){[0-9]+}", u"x1 y22 z3"), (Caps{u"1", u"22"}));
  // A pattern that can match empty text still walks the whole text.
  EXPECT_EQ(Captures(u"{a*}", u"baab"), (Caps{u"", u"aa"}));
  // Non-ASCII text round-trips.
  EXPECT_EQ(Captures(u"name={[^;]+}", u"name=\u4e2d\u6587;"), Caps{u"\u4e2d\u6587"});
}

TEST(RegexCaptures, LongCookieLineDoesNotExhaustTheStack) {
  std::u16string block = u"Set-Cookie: " + std::u16string(200000, u'x') + u"\r\n\r\n";
  Caps caps = Captures(u"Set-Cookie:\\b*{.+?}\\n", block);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].size(), 200000u);
}

}  // namespace
