// The store client's shortcuts in a fresh system root, read back by lnkinfo, with the link name
// that the ClientType value chooses and the "LastLnk" record.

#include "impl/shortcut.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "platform/sysroot/sysroot.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;

// Base key of the settings these tests touch: ClientType is written directly under it in either
// hive, and LastLnk() appends \Env\Values to it.
constexpr std::u16string_view kProductKey = u"SOFTWARE\\Zanthem\\Kestrio";
// The {user} part has to be replaced before the path is used. The trailing backslash lets a file
// name be appended directly.
constexpr char kDesktop[] = "C:\\Users\\{user}\\Desktop\\";
constexpr char kPrograms[] = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";
constexpr char kLauncher[] = "C:\\Program Files\\Zanthem\\Kestrio\\Application\\KestrioLauncher.exe";

// The exit code is checked with EXPECT because a fatal assertion cannot be used in a function that
// returns a value. After a failure the caller goes on with whatever the program printed.
std::string LnkInfo(const fs::path& p) {
  auto r = RunProgram("/usr/bin/lnkinfo", {p.string()});
  EXPECT_EQ(r.exit_code, 0) << p << "\n" << r.output;
  return r.output;
}

std::string Field(const std::string& info, const std::string& name) {
  const size_t at = info.find("\t" + name + "\t");
  if (at == std::string::npos) return "<none>";
  const size_t colon = info.find(": ", at);
  // For "\tIcon index\t: 0\n" the colon is at 12 and the newline at 15, so the value starts at 14
  // and has 15 - 12 - 2 = 1 character. On a last line without a newline the count is huge and
  // substr stops at the end of the text.
  return info.substr(colon + 2, info.find('\n', colon) - colon - 2);
}

std::optional<std::u16string> LastLnk() {
  // The default text doubles as the mark for a missing value, which is then turned into nullopt.
  std::u16string v = utils::RegReadString(registry::HKEY_CURRENT_USER, std::u16string(kProductKey) + u"\\Env\\Values",
                                          u"LastLnk", u"<none>");
  if (v == u"<none>") return std::nullopt;
  return v;
}

class ShortcutTest : public ::testing::Test {
 protected:
  // root_ is a member and so exists before SetUp runs; the paths are initialised with the fresh
  // root already in place.
  void SetUp() override { PathsConfig::Instance().Init(u"Kestrio"); }
  fs::path Desktop(const std::string& file) const {
    std::string d = kDesktop;
    d.replace(d.find("{user}"), 6, sysroot::UserName());
    return root_.Native(d + file);
  }
  // An empty file name gives the folder itself, which MissingFoldersGiveFalse relies on; Desktop()
  // works the same way.
  fs::path Programs(const std::string& file) const { return root_.Native(kPrograms + file); }
  TestSysroot root_;
};

TEST_F(ShortcutTest, DesktopLinkIsNamedByClientTypeAndRecordedAsLastLnk) {
  struct Case {
    std::optional<uint64_t> hkcu, hklm;
    std::string file;
    std::u16string last;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ZanthemPindora.lnk", u"ZanthemPindora"},
      {4, std::nullopt, "Pindora：Quibbin.lnk", u"Pindora：Quibbin"},
      {std::nullopt, 4, "Pindora：Quibbin.lnk", u"Pindora：Quibbin"},  // the machine's value when the user has none
      {3, 4, "ZanthemPindora.lnk", u"ZanthemPindora"},                 // the user's value first
  };
  for (const Case& c : cases) {
    TestSysroot root;
    PathsConfig::Instance().Init(u"Kestrio");
    if (c.hkcu) {
      ASSERT_TRUE(utils::RegWriteQword(registry::HKEY_CURRENT_USER, kProductKey, u"ClientType", *c.hkcu));
    }
    if (c.hklm) {
      ASSERT_TRUE(utils::RegWriteQword(registry::HKEY_LOCAL_MACHINE, kProductKey, u"ClientType", *c.hklm));
    }
    SCOPED_TRACE(c.file);
    EXPECT_TRUE(CreateStoreShortcut(&CreateDesktopShortcut, kDesktopLinkType));
    std::string desktop = kDesktop;
    desktop.replace(desktop.find("{user}"), 6, sysroot::UserName());
    const std::string info = LnkInfo(root.Native(desktop + c.file));
    EXPECT_EQ(Field(info, "Local path"), kLauncher);
    EXPECT_EQ(Field(info, "Command line arguments"), "--from \"2\" --launch-proc-name \"KestrioStore.exe\" ");
    EXPECT_EQ(Field(info, "Description"), "<none>");
    EXPECT_EQ(Field(info, "Icon location"), "<none>");
    EXPECT_EQ(LastLnk(), c.last);
    size_t links = 0;
    for (auto& e : fs::directory_iterator(root.Native(desktop))) links += e.path().extension() == ".lnk";
    EXPECT_EQ(links, 1u);
  }
}

TEST_F(ShortcutTest, ProgramsLinkIsAlwaysZanthemPindoraAndLeavesLastLnkAlone) {
  // 4 is the value that changes the desktop link's name, so the start menu link keeping its name
  // here shows that it does not depend on ClientType.
  ASSERT_TRUE(utils::RegWriteQword(registry::HKEY_CURRENT_USER, kProductKey, u"ClientType", 4));
  EXPECT_TRUE(CreateStoreShortcut(&CreateStartMenuShortcut, kStartMenuLinkType));
  const std::string info = LnkInfo(Programs("ZanthemPindora.lnk"));
  EXPECT_EQ(Field(info, "Local path"), kLauncher);
  EXPECT_EQ(Field(info, "Command line arguments"), "--from \"4\" --launch-proc-name \"KestrioStore.exe\" ");
  EXPECT_EQ(LastLnk(), std::nullopt);
  EXPECT_FALSE(fs::exists(Programs("Pindora：Quibbin.lnk")));
}

TEST_F(ShortcutTest, ExistingLinkIsWrittenAnewAndOnlyIfPresentCreatesNothing) {
  // The members are target, link, arguments, description and icon, in that order. The Create
  // functions take a bare file name as the link, while SaveShortcut below is given a full path.
  ShortcutInfo info{u"C:\\Old\\Target.exe", u"ZanthemPindora.lnk", u"--old \"1\" ", u"", u""};
  // Nothing there: only_if_present succeeds without making a link.
  EXPECT_TRUE(CreateDesktopShortcut(info, true));
  EXPECT_TRUE(CreateStartMenuShortcut(info, true));
  EXPECT_FALSE(fs::exists(Desktop("ZanthemPindora.lnk")));
  EXPECT_FALSE(fs::exists(Programs("ZanthemPindora.lnk")));

  ASSERT_TRUE(CreateDesktopShortcut(info, false));
  EXPECT_EQ(Field(LnkInfo(Desktop("ZanthemPindora.lnk")), "Local path"), "C:\\Old\\Target.exe");
  // Plain text at the link's path counts as present but cannot be loaded as a link, so success
  // below means that the file was replaced as a whole.
  WriteFile(Programs("ZanthemPindora.lnk"), "an entry that is not a link");

  // The store's links replace both: target and arguments are refreshed, also with only_if_present.
  EXPECT_TRUE(CreateStoreShortcut(&CreateDesktopShortcut, kDesktopLinkType));
  EXPECT_EQ(Field(LnkInfo(Desktop("ZanthemPindora.lnk")), "Local path"), kLauncher);
  // Just the target changes; the old arguments stay in info, which is why "--old" is expected
  // again at the end.
  info.target = u"C:\\Program Files\\Zanthem\\Kestrio\\Application\\KestrioLauncher.exe";
  EXPECT_TRUE(CreateStartMenuShortcut(info, true));
  const std::string programs = LnkInfo(Programs("ZanthemPindora.lnk"));
  EXPECT_EQ(Field(programs, "Local path"), kLauncher);
  EXPECT_EQ(Field(programs, "Command line arguments"), "--old \"1\" ");
}

TEST_F(ShortcutTest, SaveShortcutWritesDescriptionAndIcon) {
  const ShortcutInfo info{u"C:\\Program Files\\Zanthem\\Kestrio\\Application\\KestrioLauncher.exe",
                          u"C:\\Users\\Public\\Desktop\\Pindora：Quibbin.lnk", u"", u"Pindora：Quibbin 商店",
                          u"C:\\Program Files\\Zanthem\\Kestrio\\Application\\resources\\icon\\apk.ico"};
  ASSERT_TRUE(SaveShortcut(info));
  const std::string out = LnkInfo(root_.Native("C:\\Users\\Public\\Desktop\\Pindora：Quibbin.lnk"));
  EXPECT_EQ(Field(out, "Local path"), kLauncher);
  EXPECT_EQ(Field(out, "Description"), "Pindora：Quibbin 商店");
  EXPECT_EQ(Field(out, "Icon location"), "C:\\Program Files\\Zanthem\\Kestrio\\Application\\resources\\icon\\apk.ico");
  EXPECT_EQ(Field(out, "Icon index"), "0");
  EXPECT_EQ(Field(out, "Command line arguments"), "<none>");
}

TEST_F(ShortcutTest, MissingFoldersGiveFalse) {
  // The Programs folder is looked up, not created; the desktop is created when missing.
  fs::remove_all(Programs(""));
  fs::remove_all(Desktop(""));
  EXPECT_FALSE(CreateStoreShortcut(&CreateStartMenuShortcut, kStartMenuLinkType));
  EXPECT_TRUE(CreateStoreShortcut(&CreateDesktopShortcut, kDesktopLinkType));
  EXPECT_TRUE(fs::exists(Desktop("ZanthemPindora.lnk")));
  // A machine that does not know the folders.
  root_.SetMachine("unknown_folders", {"Desktop", "CommonPrograms"});
  // The desktop folder exists again by now, so this failure comes from the unknown folder and not
  // from a missing directory.
  EXPECT_FALSE(CreateStoreShortcut(&CreateDesktopShortcut, kDesktopLinkType));
  EXPECT_FALSE(CreateStoreShortcut(&CreateStartMenuShortcut, kStartMenuLinkType));
}

}  // namespace
}  // namespace kestrio::test
