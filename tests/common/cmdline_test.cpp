// The command-line builder, and what a started program receives from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utils/cmdline.h"
#include "common/utils/shell.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace {

using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;

// Lets UTF-16 results be compared with narrow literals.
std::string U8(const std::u16string& s) { return utils::WideToUtf8(s); }

// Each value is quoted, even an empty one, and ends in a blank so that pieces can simply be
// joined. For a\"b, doubling first gives a\\"b and escaping then gives a\\\"b; the other order
// would end in a\\\\"b, where the quote is bare and closes the argument early.
TEST(CommandLine, QuoteArg) {
  EXPECT_EQ(utils::QuoteArg(""), u"\"\" ");
  EXPECT_EQ(utils::QuoteArg("1002"), u"\"1002\" ");
  EXPECT_EQ(U8(utils::QuoteArg("C:\\Program Files\\Kestrio")), "\"C:\\\\Program Files\\\\Kestrio\" ");
  EXPECT_EQ(U8(utils::QuoteArg("say \"hi\"")), "\"say \\\"hi\\\"\" ");
  // Backslashes are doubled before quotes are escaped, so the escape itself is not doubled.
  EXPECT_EQ(U8(utils::QuoteArg("a\\\"b")), "\"a\\\\\\\"b\" ");
  EXPECT_EQ(utils::QuoteArg("\xC3\xBC"), u"\"\u00FC\" ");
}

TEST(CommandLine, BuildCommandLine) {
  EXPECT_EQ(utils::BuildCommandLine({}), u"");
  EXPECT_EQ(utils::BuildCommandLine({{"from", "1002"}, {"silent", ""}}), u"--from \"1002\" --silent \"\" ");
  // Names in byte order, not in the order given.
  utils::OptionMap m;
  m["no-create-desktop-link"] = "1";
  // The value ends in a backslash, which must be doubled or it would escape the closing quote.
  m["install"] = "C:\\x\\";
  EXPECT_EQ(U8(utils::BuildCommandLine(m)), "--install \"C:\\\\x\\\\\" --no-create-desktop-link \"1\" ");
}

TEST(CommandLine, ReplaceText) {
  EXPECT_EQ(utils::ReplaceText("a\\b\\\\c", "\\", "\\\\"), "a\\\\b\\\\\\\\c");
  EXPECT_EQ(utils::ReplaceText("aaa", "a", "aa"), "aaaaaa");  // goes on after each insertion
  // Matches are taken from left to right without overlap, at 0 and 2, and the result is not
  // scanned again, or it would shrink to "a".
  EXPECT_EQ(utils::ReplaceText("aaaa", "aa", "a"), "aa");
  EXPECT_EQ(utils::ReplaceText("abcabc", "bc", ""), "aa");
  EXPECT_EQ(utils::ReplaceText("", "x", "y"), "");
  // An empty search text matches nothing and leaves the input as it was.
  EXPECT_EQ(utils::ReplaceText("same", "", "y"), "same");
  EXPECT_EQ(utils::ReplaceText("{0}-{0}", "{0}", "v"), "v-v");
}

// Every value reaches a started program's argv byte for byte.
TEST(CommandLine, ValuesArriveExactlyInAStartedProgram) {
  TestSysroot root;
  const auto out = root.path() / "argv.json";
  ::setenv("ARGV_ECHO_OUT", out.c_str(), 1);
  utils::OptionMap m = {
      {"blank", "two words"},
      {"empty", ""},
      {"folder", "C:\\Program Files\\Zanthem\\"},
      {"unc", "\\\\server\\share"},
      {"quotes", "say \"hi\" \\\"there\\\""},
      {"only-backslash", "\\"},
      {"tab", "a\tb"},
      {"unicode", "\xE4\xB8\xAD\xE6\x96\x87 \xC3\xBC\xC3\xA9"},
      {"pseudo-protocol", "kestrio://open?app=1&x=%20y"},
  };
  // Built by walking the same map, so the expected order is that of the command line. Name and
  // value are separate arguments, and the program's own path is not among them.
  std::vector<std::string> want;
  for (const auto& [k, v] : m) {
    want.push_back("--" + k);
    want.push_back(v);
  }
  const std::u16string exe = sysroot::FromNativeW(FixturePath("argv_echo"));
  // The output file is read right after this call, so it must not return before the program has
  // ended.
  EXPECT_EQ(utils::ShellExecuteAndWait(exe, utils::BuildCommandLine(m), true, u""), 0u);
  ::unsetenv("ARGV_ECHO_OUT");
  // With exceptions off, bad JSON gives a discarded value, so the check below fails and prints the
  // file's text instead of throwing.
  auto got = nlohmann::json::parse(ReadFile(out), nullptr, false);
  ASSERT_TRUE(got.is_array()) << ReadFile(out);
  EXPECT_EQ(got.get<std::vector<std::string>>(), want);
}

}  // namespace
