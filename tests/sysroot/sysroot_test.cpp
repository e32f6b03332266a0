/*
 * Checks the mapping between Windows paths and host folders, and the values read from the root's
 * JSON files. Tests that need a root make their own TestSysroot, so none depends on another's
 * files. The helper's Write methods take effect at once; where a test writes a configuration file
 * directly or changes the environment, it calls sysroot::Reload before looking.
 */
#include "platform/sysroot/sysroot.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::TestSysroot;

TEST(Sysroot, RootIsCreatedPrivateWithTheStandardTree) {
  TestSysroot root;
  EXPECT_EQ(sysroot::Root(), root.path());
  std::string err;
  EXPECT_TRUE(sysroot::EnsureRoot(&err)) << err;
  for (auto f : {sysroot::Folder::ProgramFiles, sysroot::Folder::AppData, sysroot::Folder::Temp,
                 sysroot::Folder::CommonDesktop, sysroot::Folder::Programs}) {
    EXPECT_TRUE(fs::is_directory(sysroot::ToNative(*sysroot::SpecialFolder(f)))) << sysroot::FolderName(f);
  }
  struct stat st {};
  ASSERT_EQ(::stat(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Sysroot, RootThatCannotBeCreatedIsAClearError) {
  TestSysroot holder;
  // A plain file in the middle of the path makes creation fail for root as well, whom missing
  // permissions would not stop.
  kestrio::test::WriteFile(holder.path() / "file", "x");
  ::setenv("KESTRIO_SYSROOT", (holder.path() / "file" / "root").c_str(), 1);
  sysroot::Reload();
  std::string err;
  EXPECT_FALSE(sysroot::EnsureRoot(&err));
  EXPECT_NE(err.find("cannot create"), std::string::npos) << err;
}

TEST(Sysroot, WindowsPathsMapThroughTheDriveTable) {
  TestSysroot root;
  // Keys may carry the colon or not. A relative folder lies under the root, an absolute one stands
  // as it is.
  root.WriteDrives({{"C", {{"path", "drive_c"}}}, {"D:", {{"path", "/srv/d"}}}});
  const fs::path c = root.path() / "drive_c";
  struct Case { const char* win; fs::path native; };
  // Beyond the listed drives, E: falls back to drive_e under the root and Z: is the host's own
  // root. A path with a leading backslash and no letter goes to C:, and a relative one stays
  // relative with its backslashes turned.
  const Case cases[] = {
      {"C:\\Program Files\\Zanthem", c / "Program Files" / "Zanthem"},
      {"c:/Program Files//Zanthem\\\\Kestrio\\", c / "Program Files" / "Zanthem" / "Kestrio"},
      {"C:\\a\\..\\..\\..\\etc", c / "etc"},  // ".." never climbs above the drive
      {"C:\\a\\.\\b", c / "a" / "b"},
      {"C:", c},
      {"D:\\x", "/srv/d/x"},
      {"E:\\x", root.path() / "drive_e" / "x"},
      {"Z:\\usr\\bin", "/usr/bin"},
      {"\\Windows", c / "Windows"},
      {"rel\\file.txt", "rel/file.txt"},
  };
  for (const auto& k : cases) EXPECT_EQ(sysroot::ToNative(std::string_view(k.win)), k.native) << k.win;
  EXPECT_EQ(sysroot::ToNative(std::u16string_view(u"C:\\Users")), c / "Users");

  // The way back is not an exact mirror: a drive's own folder gets a closing backslash, a trailing
  // slash on a deeper path is dropped, and a path outside the C: and D: folders comes out under
  // Z:.
  EXPECT_EQ(sysroot::FromNative(c / "Program Files" / "x.exe"), "C:\\Program Files\\x.exe");
  EXPECT_EQ(sysroot::FromNative(c), "C:\\");
  EXPECT_EQ(sysroot::FromNative("/srv/d/deep/"), "D:\\deep");
  EXPECT_EQ(sysroot::FromNative("/usr/bin/env"), "Z:\\usr\\bin\\env");
  EXPECT_EQ(sysroot::FromNativeW(c / "a"), u"C:\\a");
}

TEST(Sysroot, JoinAddsOneSeparator) {
  EXPECT_EQ(sysroot::Join("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(sysroot::Join("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(sysroot::Join("C:\\a/", "b"), "C:\\a/b");
  // An empty second part still gets the separator, while an empty first part gets none, so a
  // relative name stays relative.
  EXPECT_EQ(sysroot::Join("C:\\a", ""), "C:\\a\\");
  EXPECT_EQ(sysroot::Join("", "b"), "b");
  EXPECT_EQ(sysroot::Join(u"C:\\a", u"b"), u"C:\\a\\b");
}

TEST(Sysroot, DriveTableOverridesAndErrors) {
  TestSysroot root;
  // The free size is 21 GiB, more than 32 bits hold, so a narrowing on the way would show.
  root.WriteDrives({{"C", {{"path", "drive_c"}, {"fs", "NTFS"}}},
                    {"D", {{"path", "d"}, {"ssd", true}, {"free_bytes", 22548578304ULL}, {"disk", 1}}}});
  auto drives = sysroot::Drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[1].letter, 'D');
  EXPECT_EQ(drives[1].ssd, true);
  EXPECT_EQ(drives[1].free_bytes, 22548578304ULL);
  EXPECT_EQ(drives[1].physical_disk, 1);
  EXPECT_EQ(drives[0].fs_type, "NTFS");
  // A key left out stays unset, which callers can tell from a plain false.
  EXPECT_FALSE(drives[0].ssd.has_value());
  EXPECT_EQ(sysroot::FindDrive('d')->folder, root.path() / "d");

  // Each text fails at a different point: the syntax, the outer type, the drive letter, the
  // entry's type, a flag's type and a negative size. Whichever it is, the result is the default
  // table with C: alone, plus an error text.
  const char* bad[] = {"not json", "[1,2]", R"({"CC": {}})", R"({"D": 1})", R"({"D": {"ssd": "yes"}})",
                       R"({"D": {"free_bytes": -5}})"};
  for (const char* text : bad) {
    kestrio::test::WriteFile(root.path() / "drives.json", text);
    sysroot::Reload();
    auto d = sysroot::Drives();
    ASSERT_EQ(d.size(), 1u) << text;
    EXPECT_EQ(d[0].letter, 'C');
    EXPECT_EQ(d[0].folder, root.path() / "drive_c");
    EXPECT_FALSE(sysroot::DriveTableError().empty()) << text;
  }
}

TEST(Sysroot, SpecialFoldersCanBeUnknownOrReplaced) {
  TestSysroot root;
  // The replacement for AppData comes back as written, though this test lists no drive D:. Of the
  // paths built from the user name, Temp ends in a backslash and Desktop does not.
  root.WriteMachine({{"user", "alice"},
                     {"unknown_folders", {"ProgramFiles"}},
                     {"folders", {{"AppData", "D:\\Roam"}}}});
  EXPECT_FALSE(sysroot::SpecialFolder(sysroot::Folder::ProgramFiles).has_value());
  EXPECT_EQ(*sysroot::SpecialFolder(sysroot::Folder::AppData), "D:\\Roam");
  EXPECT_EQ(*sysroot::SpecialFolder(sysroot::Folder::Temp), "C:\\Users\\alice\\AppData\\Local\\Temp\\");
  EXPECT_EQ(*sysroot::SpecialFolderW(sysroot::Folder::Desktop), u"C:\\Users\\alice\\Desktop");
}

TEST(Sysroot, MachineFactsAndSettings) {
  TestSysroot root;
  root.WriteMachine({{"elevated", false}, {"windows7", 1}, {"av", {"A", "B"}}, {"os", "Debian"}});
  EXPECT_EQ(sysroot::MachineBool("elevated"), false);
  EXPECT_EQ(sysroot::MachineBool("windows7"), true);
  EXPECT_EQ(sysroot::MachineStrings("av"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(sysroot::MachineString("os"), "Debian");
  EXPECT_FALSE(sysroot::MachineInt("missing").has_value());

  // This test has written no settings yet, so the value is the built-in default; a key with
  // neither an entry nor a default gives "", as "nope" shows below.
  EXPECT_EQ(sysroot::Setting("api_host"), "api.zanthem.example");
  root.WriteSettings({{"api_host", "127.0.0.1:1234"}, {"port", 99}});
  EXPECT_EQ(sysroot::Setting("api_host"), "127.0.0.1:1234");
  EXPECT_EQ(sysroot::SettingInt("port", 5), 99);
  EXPECT_EQ(sysroot::Setting("nope"), "");

  // $KESTRIO_SETTINGS names another file, which replaces settings.json.
  kestrio::test::WriteFile(root.path() / "other.json", R"({"api_host": "other"})");
  ::setenv("KESTRIO_SETTINGS", (root.path() / "other.json").c_str(), 1);
  sysroot::Reload();
  EXPECT_EQ(sysroot::Setting("api_host"), "other");
  ::unsetenv("KESTRIO_SETTINGS");
}

TEST(Sysroot, SettingsOfTheWrongTypeAreReportedAndKeepTheirDefault) {
  TestSysroot root;
  struct Case { const char* key; nlohmann::json value; const char* reason; };
  // Neither a fraction nor a boolean is taken as an integer, and null counts as a wrong type
  // rather than as a missing key.
  const Case bad[] = {
      {"report_port", "abc", R"(settings.json: "report_port" must be an integer, not "abc")"},
      {"report_port", 9000.5, R"(settings.json: "report_port" must be an integer, not 9000.5)"},
      {"report_port", true, R"(settings.json: "report_port" must be an integer, not true)"},
      {"api_host", 5, R"(settings.json: "api_host" must be a string, not 5)"},
      {"api_host", nullptr, R"(settings.json: "api_host" must be a string, not null)"},
      {"api_host", {{"a", 1}}, R"(settings.json: "api_host" must be a string, not {"a":1})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.reason);
    root.WriteSettings({{c.key, c.value}, {"url_opener", "my-opener"}});
    EXPECT_EQ(sysroot::SettingsError(), c.reason);
    EXPECT_EQ(sysroot::SettingInt("report_port", 1), 8081) << "the compiled default, not the caller's";
    EXPECT_EQ(sysroot::Setting("api_host"), "api.zanthem.example");
    EXPECT_EQ(sysroot::Setting("url_opener"), "my-opener") << "the other keys still count";
  }
  // Each bad key is named; fitting values, digits for a number and keys without a default pass.
  root.WriteSettings({{"report_port", "x"}, {"api_host", 1}});
  // The messages come in the order of the key names, joined by "; ", although report_port is given
  // first.
  EXPECT_EQ(sysroot::SettingsError(),
            R"(settings.json: "api_host" must be a string, not 1; settings.json: "report_port" must be an integer, not "x")");
  root.WriteSettings({{"report_port", "9001"}, {"api_host", "h"}, {"free_form", {1, 2}}});
  EXPECT_EQ(sysroot::SettingsError(), "");
  EXPECT_EQ(sysroot::SettingInt("report_port", 1), 9001);
  EXPECT_EQ(sysroot::Setting("api_host"), "h");
}

TEST(Sysroot, TwoRootsHaveDifferentTagsAndObjectDirs) {
  std::string tag1, tag2;
  fs::path g1;
  {
    // The first root is gone before the second is made, so its tag is kept outside the block; the
    // tags have to differ even for roots that do not exist together.
    TestSysroot a;
    tag1 = sysroot::NamespaceTag();
    g1 = sysroot::ObjectDir("Global");
    EXPECT_TRUE(fs::is_directory(g1));
    EXPECT_NE(sysroot::ObjectDir("Local"), g1);
  }
  {
    TestSysroot b;
    tag2 = sysroot::NamespaceTag();
  }
  EXPECT_NE(tag1, tag2);
  EXPECT_EQ(tag1.size(), 12u);
}
