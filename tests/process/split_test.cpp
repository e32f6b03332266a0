// Splitting Windows command lines: hand-written texts follow the usual Windows rules, and every
// value the builder quotes comes back unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/utils/cmdline.h"
#include "common/utils/text.h"
#include "platform/process/process.h"

namespace {

using Args = std::vector<std::string>;

// The expected list has no program name: the first word of the text is split by the same rules as
// the rest.
struct SplitCase {
  const char* text;
  Args want;
};

TEST(SplitCommandLine, HandWrittenTexts) {
  // Backslashes matter only before a quote. An even run is halved and the quote opens or closes;
  // an odd run is halved, rounded down, and the quote is literal. So three backslashes and a quote
  // give one backslash and a quote, while four give two and open a quoted part. Inside quotes, a
  // doubled quote yields one quote and quoting goes on.
  const SplitCase cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a", {"a"}},
      {"  a\tb  c ", {"a", "b", "c"}},
      {R"("a b c" d e)", {"a b c", "d", "e"}},
      {R"("ab\"c" "\\" d)", {"ab\"c", "\\", "d"}},
      {R"(a\\\b d"e f"g h)", {"a\\\\\\b", "de fg", "h"}},
      {R"(a\\\"b c d)", {"a\\\"b", "c", "d"}},
      {R"(a\\\\"b c" d e)", {"a\\\\b c", "d", "e"}},
      {R"(a"b"" c d)", {"ab\" c d"}},
      {R"("")", {""}},
      {R"("" "" x)", {"", "", "x"}},
      {R"(C:\Program Files\x.exe)", {"C:\\Program", "Files\\x.exe"}},
      {R"("C:\Program Files\Kestrio\Setup.exe" /S)", {"C:\\Program Files\\Kestrio\\Setup.exe", "/S"}},
      {R"("\\server\share\dir")", {"\\\\server\\share\\dir"}},
      {R"(/t C:\Temp\dx.txt)", {"/t", "C:\\Temp\\dx.txt"}},
      {R"(--from "1002" --silent "" )", {"--from", "1002", "--silent", ""}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"("unterminated and more)", {"unterminated and more"}},
      {R"(trailing\)", {"trailing\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(process::SplitCommandLine(c.text), c.want) << c.text;
}

// Options to argv the way the started program sees them: "--name", value, ...
Args ExpectedArgv(const utils::OptionMap& m) {
  // The order is the map's own, and the builder has to write the options in that order too.
  Args out;
  for (const auto& [k, v] : m) {
    out.push_back("--" + k);
    out.push_back(v);
  }
  return out;
}

Args RoundTrip(const utils::OptionMap& m) {
  return process::SplitCommandLine(utils::WideToUtf8(utils::BuildCommandLine(m)));
}

TEST(SplitCommandLine, InvertsTheBuilderForTrickyValues) {
  const std::vector<std::string> values = {
      "", " ", "plain", "two words", "C:\\Program Files\\Zanthem\\Kestrio", "C:\\dir\\",
      "C:\\dir\\\\", "\\\\server\\share\\", "\\", "\\\\\\", "\"", "\"\"", "\\\"", "a\"b\\\"c\\\\",
      "say \"hi\"\\", "tab\there", "new\nline", "\xC3\xBCnicode \xE4\xB8\xAD\xE6\x96\x87", "%1",
      "--not-an-option", "'single'", "end with space ", " lead", "a\"\"b",
  };
  for (const auto& v : values) {
    utils::OptionMap m{{"value", v}};
    EXPECT_EQ(RoundTrip(m), ExpectedArgv(m)) << "value: " << v;
  }
}

TEST(SplitCommandLine, InvertsTheBuilderForRandomValues) {
  // Values drawn from the characters that quoting treats specially.
  const std::vector<std::string> alphabet = {"a", " ", "\t", "\\", "\"", "\xC3\xA9", "-", ":"};
  // The fixed seed and the plain modulo give the same values on each run and platform, so a
  // failure can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    utils::OptionMap m;
    // Zero to three options; an empty map must come back as an empty list.
    int entries = static_cast<int>(rng() % 4);
    for (int e = 0; e < entries; ++e) {
      std::string v;
      // Zero to eleven pieces. The accented letter is one piece of two bytes, so it is not cut in
      // half.
      int len = static_cast<int>(rng() % 12);
      for (int k = 0; k < len; ++k) v += alphabet[rng() % alphabet.size()];
      m["opt" + std::to_string(e)] = v;
    }
    ASSERT_EQ(RoundTrip(m), ExpectedArgv(m)) << utils::WideToUtf8(utils::BuildCommandLine(m));
  }
}

TEST(IsUrl, SchemesAreNotDriveLetters) {
  EXPECT_TRUE(process::IsUrl("https://example.invalid/x"));
  EXPECT_TRUE(process::IsUrl("kestrio://open"));
  // The scheme needs no slashes after the colon, but a single letter before it means a drive.
  EXPECT_TRUE(process::IsUrl("mailto:someone@example.invalid"));
  EXPECT_FALSE(process::IsUrl("C:\\Windows\\notepad.exe"));
  EXPECT_FALSE(process::IsUrl("c:/x"));
  EXPECT_FALSE(process::IsUrl("plain"));
  // A scheme must begin with a letter, and it may not contain a space.
  EXPECT_FALSE(process::IsUrl("1http://x"));
  EXPECT_FALSE(process::IsUrl("a b://x"));
}

}  // namespace
