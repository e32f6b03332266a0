#include "platform/sysroot/sysroot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "platform/sysroot/json_file.h"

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
  // Each bad key is named; fitting values and digits for a number pass.
  root.WriteSettings({{"report_port", "x"}, {"api_host", 1}});
  EXPECT_EQ(sysroot::SettingsError(),
            R"(settings.json: "api_host" must be a string, not 1; settings.json: "report_port" must be an integer, not "x")");
  root.WriteSettings({{"report_port", "9001"}, {"api_host", "h"}});
  EXPECT_EQ(sysroot::SettingsError(), "");
  EXPECT_EQ(sysroot::SettingInt("report_port", 1), 9001);
  EXPECT_EQ(sysroot::Setting("api_host"), "h");
  // A key that is not a setting (a misspelling) is named, and the others still count.
  root.WriteSettings({{"api_hots", "h2"}, {"url_opener", "o"}, {"free_form", {1, 2}}});
  EXPECT_EQ(sysroot::SettingsError(),
            R"(settings.json: "api_hots" is not a setting; settings.json: "free_form" is not a setting)");
  EXPECT_EQ(sysroot::Setting("api_host"), "api.zanthem.example");
  EXPECT_EQ(sysroot::Setting("url_opener"), "o");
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

namespace {

struct Isolated {
  bool finished = false;  // ended by itself within the time-out
  int status = 0;         // wait status
  std::string err;        // what it wrote on stderr
};

// Runs body in a child process with its stderr captured, so that a crash or a hang of the code
// under test is a failed case rather than a dead test. body's result is the child's exit code.
Isolated RunIsolated(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::_exit(body());
  }
  ::close(fds[1]);
  Isolated out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      out.finished = true;
      break;
    }
    out.err.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!out.finished) ::kill(pid, SIGKILL);
  ::waitpid(pid, &out.status, 0);
  return out;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(SysrootFiles, HostileFilesOfTheRootAreRefusedWithAReason) {
  struct Case {
    const char* label;
    const char* file;  // in the root
    std::function<void(const fs::path&)> make;
    const char* reason;  // on stderr, after the file's path
  };
  const auto link_to = [](const char* target) { return [=](const fs::path& p) { fs::create_symlink(target, p); }; };
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto text = [](std::string t) { return [=](const fs::path& p) { kestrio::test::WriteFile(p, t); }; };
  const std::string big = R"({"api_host": ")" + std::string(2u << 20, 'h') + R"("})";
  const Case cases[] = {
      {"settings.json a link to /dev/zero", "settings.json", link_to("/dev/zero"), " is a symbolic link"},
      {"settings.json a FIFO", "settings.json", fifo, " is not a regular file"},
      {"settings.json of 2 MiB", "settings.json", text(big), " is larger than 1048576 bytes"},
      {"settings.json nested 400,000 deep", "settings.json", text(R"({"api_host": )" + Nested(400'000) + "}"),
       " is not valid JSON"},
      {"machine.json nested 400,000 deep", "machine.json", text(Nested(400'000)), " is not valid JSON"},
      {"machine.json a FIFO", "machine.json", fifo, " is not a regular file"},
      {"machine.json a link to /dev/zero", "machine.json", link_to("/dev/zero"), " is a symbolic link"},
      {"drives.json nested 100,000 deep", "drives.json", text(R"({"C": )" + Nested(100'000) + "}"),
       " is not valid JSON"},
      {"drives.json a FIFO", "drives.json", fifo, " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestSysroot root;
    c.make(root.path() / c.file);
    const auto run = RunIsolated([] {
      sysroot::Reload();
      // Every default holds: the settings, the drive table, the machine facts.
      const bool ok = sysroot::Setting("api_host") == "api.zanthem.example" && sysroot::Drives().size() == 1 &&
                      sysroot::Machine().is_object() && sysroot::Machine().empty();
      return ok ? 0 : 3;
    });
    ASSERT_TRUE(run.finished) << "hangs";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.err;
    EXPECT_NE(run.err.find("kestrio: " + (root.path() / c.file).string() + c.reason), std::string::npos) << run.err;
  }
}

TEST(SysrootFiles, TheSettingsFileNamedInTheEnvironment) {
  struct Case {
    const char* label;
    std::function<std::string(const fs::path&)> make;  // gives $KESTRIO_SETTINGS
    const char* api_host;
    const char* reason;  // on stderr after the path, "" for none
  };
  const Case cases[] = {
      {"a link to a settings file is followed",
       [](const fs::path& r) {
         kestrio::test::WriteFile(r / "real.json", R"({"api_host": "linked"})");
         fs::create_symlink(r / "real.json", r / "link.json");
         return (r / "link.json").string();
       },
       "linked", ""},
      {"a missing file is reported", [](const fs::path& r) { return (r / "missing.json").string(); },
       "api.zanthem.example", " does not exist"},
      {"/dev/zero is refused", [](const fs::path&) { return std::string("/dev/zero"); }, "api.zanthem.example",
       " is not a regular file"},
      {"a link to a FIFO is refused without waiting",
       [](const fs::path& r) {
         ::mkfifo((r / "fifo").c_str(), 0600);
         fs::create_symlink(r / "fifo", r / "link.json");
         return (r / "link.json").string();
       },
       "api.zanthem.example", " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestSysroot root;
    const std::string file = c.make(root.path());
    const std::string want = c.api_host;
    const auto run = RunIsolated([&] {
      ::setenv("KESTRIO_SETTINGS", file.c_str(), 1);
      sysroot::Reload();
      return sysroot::Setting("api_host") == want ? 0 : 3;
    });
    ASSERT_TRUE(run.finished) << "hangs";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.err;
    if (*c.reason) {
      EXPECT_NE(run.err.find("kestrio: " + file + c.reason), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(SysrootFiles, ParseJsonLimitsNestingAndNeverThrows) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {Nested(sysroot::kMaxJsonDepth), true},
      {Nested(sysroot::kMaxJsonDepth + 1), false},
      {R"({"a": {"b": [1, {"c": "]]]}}}"}]}})", true},       // brackets inside strings do not count
      {"[\"" + std::string(200, '[') + "\\\"\"]", true},  // nor after an escaped quote
      {R"({"a": )", false},
      {"", false},
      {std::string("\xff\xfe"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sysroot::ParseJson(c.text).has_value(), c.valid) << c.text.substr(0, 80);
  }
}
