// Shortcut files as a Windows reader sees them: every file is read back by lnkinfo (liblnk-utils).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/shell/shell.h"
#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"

namespace {

using kestrio::test::ReadFile;
using kestrio::test::RunProgram;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

// Every field but the target keeps its default, so a test using this depends on the target and the
// link path alone.
shell::ShellLink To(std::u16string target) {
  shell::ShellLink link;
  link.target = std::move(target);
  return link;
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failed
// run the caller still gets the tool's output and goes on to its own checks.
std::string LnkInfo(const std::filesystem::path& p) {
  auto r = RunProgram("/usr/bin/lnkinfo", {p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

TEST(ShellLink, ReaderSeesEveryFieldThatWasSet) {
  TestSysroot root;
  // The target must exist with exactly these 13 bytes, because the first case expects "File size:
  // 13 bytes" and a fixed drive in the link.
  WriteFile(root.Native("C:\\Program Files\\Zanthem\\App dir\\Run.exe"), "program bytes");
  struct Case {
    const char* name;
    shell::ShellLink link;
    std::u16string link_path;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // Expected relative paths start from the folder that holds the link. From
  // C:\Users\Public\Desktop three steps up reach the root, hence ..\..\..\Program Files, while a
  // target beside its link gives .\Gone.exe. A target on D: cannot be reached from C: that way, so
  // the field must be missing.
  const Case cases[] = {
      {"all fields",
       {u"C:\\Program Files\\Zanthem\\App dir\\Run.exe", u"--from \"2\" --name \"a \\\"b\\\"\" ",
        u"启动 Pindora：Quibbin", u"C:\\Program Files\\Zanthem\\App dir\\icon.ico", 3, u"C:\\Program Files\\Zanthem",
        1},
       u"C:\\Users\\Public\\Desktop\\Pindora：Quibbin.lnk",
       {"Local path\t\t\t: C:\\Program Files\\Zanthem\\App dir\\Run.exe",
        "Description\t\t\t: 启动 Pindora：Quibbin", "Command line arguments\t\t: --from \"2\" --name \"a \\\"b\\\"\" ",
        "Icon location\t\t\t: C:\\Program Files\\Zanthem\\App dir\\icon.ico",
        "Working directory\t\t: C:\\Program Files\\Zanthem",
        "Relative path\t\t\t: ..\\..\\..\\Program Files\\Zanthem\\App dir\\Run.exe",
        "File size\t\t\t: 13 bytes", "Drive type\t\t\t: Fixed"},
       {}},
      {"target only, forward slashes, missing target",
       {u"C:/Program Files/Zanthem/Gone.exe", u"", u"", u"", 0, u"", 1},
       u"C:\\Program Files\\Zanthem\\Gone.lnk",
       {"Local path\t\t\t: C:\\Program Files\\Zanthem\\Gone.exe", "Relative path\t\t\t: .\\Gone.exe"},
       {"Description", "Command line arguments", "Icon location", "Working directory"}},
      {"other drive: no relative path",
       {u"D:\\Games\\Run.exe", u"-x", u"", u"", 0, u"", 1},
       u"C:\\Users\\Public\\Desktop\\Other.lnk",
       {"Local path\t\t\t: D:\\Games\\Run.exe", "Command line arguments\t\t: -x"},
       {"Relative path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the test here, since without a saved file there is nothing for lnkinfo to read.
    ASSERT_EQ(shell::SaveShellLink(c.link, c.link_path), 0u);
    const std::string out = LnkInfo(root.Native(sysroot::utf::Utf16ToUtf8(c.link_path)));
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    for (const auto& s : c.absent) EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
  }
}

// The order matters: the good link saved first is the witness that the refused calls after it
// change nothing.
TEST(ShellLink, ReplacesAnOldFileAndRefusesWhatCannotBeALink) {
  TestSysroot root;
  const std::u16string link_path = u"C:\\Users\\Public\\Desktop\\x.lnk";
  const auto native = root.Native("C:\\Users\\Public\\Desktop\\x.lnk");
  WriteFile(native, "not a link");
  ASSERT_EQ(shell::SaveShellLink(To(u"C:\\new.exe"), link_path), 0u);
  EXPECT_NE(LnkInfo(native).find("Local path\t\t\t: C:\\new.exe"), std::string::npos);

  // Relative targets and missing folders: an error, and nothing left behind.
  EXPECT_EQ(shell::SaveShellLink(To(u"new.exe"), link_path), 87u);
  // A leading backslash without a drive still counts as relative. 87 is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(shell::SaveShellLink(To(u"\\new.exe"), link_path), 87u);
  // 3 is ERROR_PATH_NOT_FOUND: the parent folder is not created on the way.
  EXPECT_EQ(shell::SaveShellLink(To(u"C:\\new.exe"), u"C:\\No such folder\\x.lnk"), 3u);
  // A folder already holding the link's name must survive, and the save must report 5,
  // ERROR_ACCESS_DENIED.
  std::filesystem::create_directories(native.parent_path() / "dir.lnk");
  EXPECT_EQ(shell::SaveShellLink(To(u"C:\\new.exe"), u"C:\\Users\\Public\\Desktop\\dir.lnk"), 5u);
  EXPECT_TRUE(std::filesystem::is_directory(native.parent_path() / "dir.lnk"));
  EXPECT_NE(LnkInfo(native).find("C:\\new.exe"), std::string::npos);
  // Counting the entries also catches a temporary file left by a failed save, whatever its name.
  size_t files = 0;
  for (auto it = std::filesystem::directory_iterator(native.parent_path()); it != std::filesystem::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 2u);  // x.lnk and the folder
}

}  // namespace
