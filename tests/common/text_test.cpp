/*
 * Pins down how text is converted, escaped and split: input that cannot be converted gives a
 * replacement character instead of an error, and expected results are compared byte for byte.
 */
#include "common/utils/text.h"

#include <gtest/gtest.h>

#include "support/test_sysroot.h"

TEST(Text, Utf8AndUtf16) {
  EXPECT_EQ(utils::Utf8ToWide("K\xC3\xBC\xE4\xB8\xAD\xF0\x9F\x98\x80"), u"Kü中😀");
  EXPECT_EQ(utils::WideToUtf8(u"Kü中😀"), "K\xC3\xBC\xE4\xB8\xAD\xF0\x9F\x98\x80");
  struct Bad { std::string in; std::u16string out; };
  // The number of U+FFFD matters: the cut-off E4 B8 gives one, C0 AF gives two, and the three
  // bytes ED A0 80 give one.
  const Bad bad[] = {
      {"a\xFF" "b", u"a\uFFFDb"},           // invalid byte
      {"\xC3", u"\uFFFD"},                    // truncated sequence
      {"\xE4\xB8" "x", u"\uFFFDx"},          // truncated, then ASCII
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", u"\uFFFD"},            // encoded surrogate
  };
  for (const auto& b : bad) EXPECT_EQ(utils::Utf8ToWide(b.in), b.out);
  const std::u16string lone{u'a', char16_t(0xD800), u'b'};
  EXPECT_EQ(utils::WideToUtf8(lone), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utils::WideToAnsi(lone), "a?b");
  EXPECT_EQ(utils::MakeValidUtf8("ok\xFF"), "ok\xEF\xBF\xBD");
  EXPECT_TRUE(utils::IsValidUtf8("中文"));
  EXPECT_FALSE(utils::IsValidUtf8("\xFF"));
}

TEST(Text, HexAndUrlEncode) {
  // The length 4 is needed because the first byte is NUL and would end a plain C string.
  EXPECT_EQ(utils::ToHexUpper(std::string("\x00\x7f\xab\xff", 4)), "007FABFF");
  EXPECT_EQ(utils::UrlEncode("aZ09-._~ /\xC3\xBC"), "aZ09-._~%20%2F%C3%BC");
  EXPECT_EQ(utils::UrlEncode(""), "");
}

TEST(Text, LocaleNames) {
  kestrio::test::TestSysroot root;
  root.SetMachine("locale", "zh_CN.UTF-8");
  EXPECT_EQ(utils::GetCountryCode(), u"CN");
  EXPECT_EQ(utils::GetLocaleName(), u"zh-CN");
  // "C" names no language or country, so placeholders are returned.
  root.SetMachine("locale", "C");
  EXPECT_EQ(utils::GetCountryCode(), u"DEFAULT_VALUE");
  EXPECT_EQ(utils::GetLocaleName(), u"DEFAULT_VALUE-DEFAULT_VALUE");
}
