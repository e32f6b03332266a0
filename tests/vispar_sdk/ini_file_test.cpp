#include "vispar_sdk/src/report/utils/ini_file.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

namespace {

// Longer than every value and default in the read table, so cases that use it are never cut.
constexpr size_t kBig = 259;

struct ReadCase {
  const char* what;
  // An empty text means that the file is not created, so those cases read a path that does not
  // exist.
  std::string file;
  const char* section;
  const char* key;
  const char* def;
  // Counts the terminator as the Windows call does: size 5 leaves 0123 of 0123456789, and sizes 1
  // and 0 both leave nothing.
  size_t size;
  const char* want;
};

}  // namespace

TEST(IniFile, ReadsWithTheWindowsRules) {
  TestSysroot root;
  // A section name that occurs again is searched too: k is missing from the first [S], the one in
  // [T] is passed over, and k=late in [s] is found.
  const ReadCase cases[] = {
      {"names ignore case", "[Sec]\r\nKey=Value\r\n", "sEC", "KEY", "d", kBig, "Value"},
      {"blanks around names and values", "  [ Sec ]  \n  key  =   spaced value  \t\n", "Sec",
       "key", "d", kBig, "spaced value"},
      {"missing key gives the default", "[Sec]\nother=1\n", "Sec", "key", "dflt", kBig, "dflt"},
      {"missing section gives the default", "[Other]\nkey=1\n", "Sec", "key", "dflt", kBig,
       "dflt"},
      {"default loses its trailing blanks", "", "Sec", "key", "abc  \t ", kBig, "abc"},
      {"default keeps its leading blanks", "", "Sec", "key", "  abc", kBig, "  abc"},
      {"value cut to the buffer", "[S]\nk=0123456789\n", "S", "k", "", 5, "0123"},
      {"default cut to the buffer", "", "S", "k", "0123456789", 4, "012"},
      {"buffer of one holds nothing", "[S]\nk=v\n", "S", "k", "", 1, ""},
      {"buffer of zero", "[S]\nk=v\n", "S", "k", "d", 0, ""},
      {"double quotes removed", "[S]\nk=\"quoted value\"\n", "S", "k", "", kBig,
       "quoted value"},
      {"single quotes removed", "[S]\nk='x'\n", "S", "k", "", kBig, "x"},
      {"unmatched quotes kept", "[S]\nk=\"x'\n", "S", "k", "", kBig, "\"x'"},
      {"first of two keys wins", "[S]\nk=first\nK=second\n", "S", "k", "", kBig, "first"},
      {"key of a later section of the same name", "[S]\na=1\n[T]\nk=t\n[s]\nk=late\n", "S",
       "k", "", kBig, "late"},
      {"keys before any section belong to none", "k=orphan\n[S]\n", "S", "k", "d", kBig, "d"},
      {"comment lines are not keys", "[S]\n;k=commented\n", "S", "k", "d", kBig, "d"},
      {"empty value is not the default", "[S]\nk=\n", "S", "k", "d", kBig, ""},
      {"only the first = splits", "[S]\nk=a=b\n", "S", "k", "", kBig, "a=b"},
      {"LF and CRLF line ends", "[S]\r\na=1\nk=v\r\n", "S", "k", "", kBig, "v"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "", kBig, "v"},
      {"section header without ]", "[S\nk=v\n", "S", "k", "", kBig, "v"},
      {"line without = is no key", "[S]\nk\n", "S", "k", "d", kBig, "d"},
  };
  int i = 0;
  for (const ReadCase& c : cases) {
    // Each case gets its own name, otherwise a case without a file would read the one left by the
    // case before.
    const std::string win = "C:\\ini\\case" + std::to_string(i++) + ".ini";
    if (!c.file.empty()) WriteFile(sysroot::ToNative(win), c.file);
    EXPECT_EQ(utils::GetPrivateProfileStringA(c.section, c.key, c.def, c.size, win), c.want)
        << c.what;
  }
  EXPECT_EQ(utils::GetPrivateProfileStringA("S", "k", "none", kBig, "C:\\ini\\missing.ini"),
            "none");
}

TEST(IniFile, ReadsIntegers) {
  TestSysroot root;
  const std::string win = "C:\\ints.ini";
  WriteFile(sysroot::ToNative(win),
            "[S]\nplain=5\ntrail=55zz\nword=abc\nhex=0x1F\nneg=-1\nspaced=  7  \nempty=\n");
  // Reading stops at the first character that is no digit, so 55zz gives 55, and 0x starts a
  // hexadecimal number. -1 wraps to 0xFFFFFFFF in the unsigned result. A key that is there but
  // holds no number gives 0; only an absent key gives the default 42.
  const std::pair<const char*, uint32_t> cases[] = {
      {"plain", 5},   {"trail", 55},           {"word", 0}, {"hex", 31},
      {"neg", 0xFFFFFFFFu}, {"spaced", 7}, {"empty", 0}, {"absent", 42},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(utils::GetPrivateProfileIntA("s", key, 42, win), want) << key;
  }
}

TEST(IniFile, WritesKeepTheRestOfTheFile) {
  TestSysroot root;
  const std::string win = "C:\\w.ini";
  const auto native = sysroot::ToNative(win);

  // There is no file yet, so the first write creates it together with the section.
  ASSERT_TRUE(utils::WritePrivateProfileStringA("Sec", "key", "v1", win));
  EXPECT_EQ(ReadFile(native), "[Sec]\r\nkey=v1\r\n");

  // The text has bare line feeds and blanks around its names. A write puts CRLF on every line, but
  // only the changed entry loses its blanks.
  WriteFile(native, "; head comment\n[Sec]\nKey = old \n; tail comment\n\n[Next]\nx=1\n");
  // A known key is rewritten in place with its spelling from the file.
  ASSERT_TRUE(utils::WritePrivateProfileStringA("SEC", "key", "new", win));
  // A new key goes after the section's last entry; a new section at the end.
  ASSERT_TRUE(utils::WritePrivateProfileStringA("sec", "added", "2", win));
  ASSERT_TRUE(utils::WritePrivateProfileStringA("Third", "y", "3", win));
  // "added" lands directly behind Key, before the tail comment and the empty line, because those
  // are not entries. [Third] follows the last line with no empty line between.
  EXPECT_EQ(ReadFile(native),
            "; head comment\r\n[Sec]\r\nKey=new\r\nadded=2\r\n; tail comment\r\n\r\n[Next]\r\n"
            "x=1\r\n[Third]\r\ny=3\r\n");

  // Entries that would change the file's structure are refused and nothing is written.
  const std::string before = ReadFile(native);
  // Reading splits at the first "=", so the key a=b would come back as key a. The line break in
  // the next call would start a section of its own, and "]" would end the header early.
  EXPECT_FALSE(utils::WritePrivateProfileStringA("Sec", "a=b", "1", win));
  EXPECT_FALSE(utils::WritePrivateProfileStringA("Sec", "k", "line\r\n[Evil]", win));
  EXPECT_FALSE(utils::WritePrivateProfileStringA("S]x", "k", "1", win));
  EXPECT_FALSE(utils::WritePrivateProfileStringA("Sec", "", "1", win));
  EXPECT_FALSE(utils::WritePrivateProfileStringA("", "k", "1", win));
  EXPECT_EQ(ReadFile(native), before);

  // The folder is not created.
  EXPECT_FALSE(utils::WritePrivateProfileStringA("S", "k", "1", "C:\\no\\such\\dir\\f.ini"));
}

namespace {

// From here on every fsync(2) of this process fails with EIO, as on a disk that fails its writes.
bool FailEveryFsync() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// A replacement whose bytes may not be on the disk is a failed write, and the old file stays.
TEST(IniFile, AReplacementThatCannotBeFlushedFailsAndKeepsTheOldFile) {
  TestSysroot root;
  const std::string win = "C:\\flush.ini";
  const auto native = sysroot::ToNative(win);
  ASSERT_TRUE(utils::WritePrivateProfileStringA("Sec", "key", "old", win));
  const std::string before = ReadFile(native);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!FailEveryFsync()) ::_exit(2);
    ::_exit(utils::WritePrivateProfileStringA("Sec", "key", "new", win) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write claimed success without a flush";
  EXPECT_EQ(ReadFile(native), before);
  for (const auto& e : std::filesystem::directory_iterator(native.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".flush.ini."), std::string::npos) << e.path();
  }
}

TEST(IniFile, WideTextsRoundTripAndCountUnits) {
  TestSysroot root;
  const std::u16string win = u"C:\\宽.ini";
  // The value is four UTF-16 units long: one for the first character, two for the clef and one for
  // x. With a buffer of 3, one unit goes to the terminator and two are left.
  ASSERT_TRUE(utils::WritePrivateProfileStringW(u"程序.exe", u"名字", u"值𝄞x", win));
  EXPECT_EQ(utils::GetPrivateProfileStringW(u"程序.EXE", u"名字", u"", 259, win), u"值𝄞x");
  // The buffer counts UTF-16 units: the clef takes two.
  EXPECT_EQ(utils::GetPrivateProfileStringW(u"程序.exe", u"名字", u"", 3, win).size(), 2u);
  // The narrow call finds the same entry by UTF-8 names, so the wide call has to store its text as
  // UTF-8.
  EXPECT_EQ(utils::GetPrivateProfileStringA("程序.exe", "名字", "", 259, "C:\\宽.ini"),
            "值𝄞x");
}

// A reader that opens the file while it is being rewritten sees the old or the new text whole.
TEST(IniFile, ConcurrentReaderNeverSeesAPartialFile) {
  TestSysroot root;
  const std::string win = "C:\\atomic.ini";
  const auto native = sysroot::ToNative(win);
  const std::string small(10, 'a');
  // The two texts differ greatly in length, so a rewrite in place would show up as a cut or mixed
  // text.
  const std::string large(200000, 'b');
  ASSERT_TRUE(utils::WritePrivateProfileStringA("S", "k", small, win));
  // Both whole texts are recorded before the reader starts, as they are the only contents it may
  // see.
  const std::string text_small = ReadFile(native);
  ASSERT_TRUE(utils::WritePrivateProfileStringA("S", "k", large, win));
  const std::string text_large = ReadFile(native);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string seen = ReadFile(native);
      if (seen != text_small && seen != text_large) ++torn;
      ++reads;
    }
  });
  // The file holds the large text here, so starting with the small one makes every write change
  // the content.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(utils::WritePrivateProfileStringA("S", "k", i % 2 ? large : small, win));
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // No temporary file is left next to it.
  int files = 0;
  // The search is for the name as a part, so a temporary file named after the target with
  // something added is counted as well.
  for (const auto& e : std::filesystem::directory_iterator(native.parent_path())) {
    files += e.path().filename().string().find("atomic.ini") != std::string::npos;
  }
  EXPECT_EQ(files, 1);
}

TEST(IniCache, CounterStartsAtOneSurvivesDeletionAndStaysDistinct) {
  TestSysroot root;
  const std::u16string file = u"C:\\counter.ini";
  const auto native = sysroot::ToNative(file);
  auto& cache = utils::IniCache::Instance();
  EXPECT_EQ(cache.Increment(file, u"KestrioInstaller.exe", u"logid"), 1);
  EXPECT_EQ(cache.Increment(file, u"KestrioInstaller.exe", u"logid"), 2);
  EXPECT_EQ(ReadFile(native), "[KestrioInstaller.exe]\r\nlogid=2\r\n");

  // The file is read once per process: deleting it does not reset the count.
  std::filesystem::remove(native);
  // The 3 comes from memory, and the write creates the file again.
  EXPECT_EQ(cache.Increment(file, u"KestrioInstaller.exe", u"logid"), 3);
  EXPECT_EQ(ReadFile(native), "[KestrioInstaller.exe]\r\nlogid=3\r\n");

  // A value left by an earlier run continues; one that is no number counts as 0.
  const std::u16string other = u"C:\\other.ini";
  // The text must be in place before the first Increment on this name, since later changes to the
  // file are not read.
  WriteFile(sysroot::ToNative(other), "[a.exe]\nlogid=41\n[b.exe]\nlogid=junk\n");
  EXPECT_EQ(cache.Increment(other, u"a.exe", u"logid"), 42);
  EXPECT_EQ(cache.Increment(other, u"b.exe", u"logid"), 1);

  // Concurrent events get distinct values.
  const std::u16string shared = u"C:\\shared.ini";
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<int64_t> seen;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        int64_t v = cache.Increment(shared, u"x.exe", u"logid");
        // The lock guards only the set; Increment is called outside it and must cope with eight
        // threads by itself.
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(v);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 25 calls make 200 values. The set drops duplicates, so a size of 200 proves
  // that no value was given twice.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(*seen.rbegin(), 200);
  // The file must end with the highest value, so a slower thread may not write an older count over
  // a newer one.
  EXPECT_EQ(utils::GetPrivateProfileStringA("x.exe", "logid", "", 259, "C:\\shared.ini"), "200");
}
