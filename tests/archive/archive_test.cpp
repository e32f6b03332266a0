// The archive kit against real archives: made by 7zz at test time (the tool that packs the
// component packages) and, for hostile entries that 7zz will not write, by libarchive's writer.
#include "platform/archive/archive.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/shell.h"
#include "platform/resources/resources.h"
#include "support/run_program.h"
#include "support/test_sysroot.h"
#include "write_7z.h"

namespace fs = std::filesystem;
using kestrio::test::ReadFile;
using kestrio::test::RunProgram;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

namespace {

const fs::path k7zz = "/usr/bin/7zz";

// Writes the carried descriptor to disk before loading, since Load takes a path and accepts just
// those exact bytes. The file stays in base, so tests keep their extraction folders separate from
// it.
archive::ArchiveKit LoadedKit(const fs::path& base) {
  const auto d = archive::EngineDescriptor();
  WriteFile(base / "7za.dll", std::string(reinterpret_cast<const char*>(d.data()), d.size()));
  return archive::ArchiveKit::Load((base / "7za.dll").string());
}

// What a comparison of two extracted trees looks at: kind, bytes, the owner's exec bit, link text.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(root).string();  // not through links
    struct stat st {};
    lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link:" + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      out[rel] = std::string((st.st_mode & S_IXUSR) ? "exec:" : "file:") + ReadFile(p);
    }
  }
  return out;
}

// A fatal assertion needs a function returning void and leaves just this helper, so the calling
// test goes on after a failure here.
void Run7zz(const std::vector<std::string>& args) {
  auto r = RunProgram(k7zz, args, 120000);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// The content every 7zz case packs: an ELF program (so the BCJ filters run), text, a name outside
// ASCII, an empty folder, an empty file, an executable script and nested folders.
fs::path MakeContent(const fs::path& base) {
  const fs::path c = base / "content";
  fs::create_directories(c / "bin");
  fs::copy_file("/usr/bin/7zz", c / "bin" / "tool", fs::copy_options::overwrite_existing);
  fs::permissions(c / "bin" / "tool", fs::perms(0755));
  WriteFile(c / "readme.txt", std::string(20000, 'k') + "\nend\n");
  WriteFile(c / "数据" / "Ünïcödé 名前.txt", "non-ASCII name\n");
  fs::create_directories(c / "empty folder");
  WriteFile(c / "deep" / "a" / "b" / "empty.dat", "");
  WriteFile(c / "run.sh", "#!/bin/sh\necho hi\n");
  // The mode is set by hand because the extraction test expects this entry to come back with the
  // "exec:" prefix.
  fs::permissions(c / "run.sh", fs::perms(0755));
  return c;
}

// Packs the same content with several codec set-ups, unpacks each archive once with 7zz and once
// with the kit, and compares the two trees. 7zz serves as the reference, so the test needs no
// stored list of expected files.
TEST(ArchiveKit, ExtractsTheSameTreeAs7zz) {
  struct Case {
    const char* label;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"default LZMA2+BCJ", {}},
      {"-mx9 with BCJ2", {"-mx9"}},
      {"explicit BCJ2 set-up", {"-m0=BCJ2", "-m1=LZMA2", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3"}},
      {"stored", {"-mx0"}},
      {"not solid", {"-ms=off"}},
  };
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const fs::path content = MakeContent(base);
  const auto kit = LoadedKit(base);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = base / ("case" + std::to_string(n++));
    const fs::path arc = dir / "content.7z";
    // The two -bs switches silence normal output and progress. The options of the case go before
    // the archive name and the content folder.
    std::vector<std::string> args = {"a", "-bso0", "-bsp0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(arc.string());
    // Passing the folder itself, not its files, makes the stored names start with "content/",
    // which the lookups below rely on.
    args.push_back(content.string());
    Run7zz(args);
    Run7zz({"x", "-y", "-bso0", "-bsp0", "-o" + (dir / "ref").string(), arc.string()});

    kit.Extract7z(arc.string(), (dir / "ours").string());

    const auto ref = Tree(dir / "ref");
    EXPECT_EQ(Tree(dir / "ours"), ref);
    // Equal trees prove nothing about an entry that both lack, so the special entries are also
    // looked up in the reference: the empty folder, the exec bit, the empty file and the non-ASCII
    // name.
    EXPECT_EQ(ref.count("content/empty folder"), 1u);
    EXPECT_EQ(ref.at("content/run.sh").rfind("exec:", 0), 0u);
    EXPECT_EQ(ref.at("content/deep/a/b/empty.dat"), "file:");
    EXPECT_EQ(ref.at("content/数据/Ünïcödé 名前.txt"), "file:non-ASCII name\n");
  }
}

// Hostile archives, written with libarchive: each holds a harmless file, then one entry that would
// land outside the folder.
using Entry = kestrio::test::Entry7z;

// Turns a false result into a test failure with the writer's message. Like Run7zz, it returns to a
// caller that carries on.
void Write7z(const fs::path& path, const std::vector<Entry>& entries) {
  std::string error;
  ASSERT_TRUE(kestrio::test::Write7z(path, entries, &error)) << error;
}

std::vector<std::string> Listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveKit, RefusesEntriesThatLeaveTheFolderAndWritesNothingOutside) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  const fs::path box = base / "box";  // holds the extraction folder and nothing else
  const fs::path outside = base / "outside";
  struct Case {
    const char* label;
    std::vector<Entry> hostile;
    const char* says;  // part of the error message
    int64_t code;
    bool before_writing;  // refused when the entries are judged, before the folder is made
  };
  const Case cases[] = {
      {"dot-dot", {{"../evil.txt", "x", ""}}, "'..'", -1, false},
      {"dot-dot inside the name", {{"sub/../../evil.txt", "x", ""}}, "'..'", -1, false},
      {"absolute path", {{(outside / "abs.txt").string(), "x", ""}}, "bsolute", -1, false},
      {"link to an absolute folder, then a file through it",
       {{"out", "", outside.string()}, {"out/evil.txt", "x", ""}}, "leads out", EPERM, true},
      {"link climbing out, then a file through it",
       {{"sub/out", "", "../../outside"}, {"sub/out/evil.txt", "x", ""}}, "leads out", EPERM, true},
      {"link to its own folder, then a link climbing out through it",
       {{"here", "", "."}, {"up", "", "here/.."}, {"up/evil.txt", "x", ""}}, "leads out", EPERM, false},
      {"link that stays inside, then a file through it",
       {{"in", "", "sub"}, {"sub/keep.txt", "k", ""}, {"in/evil.txt", "x", ""}}, "symlink", -1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(box);
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::vector<Entry> entries = {{"safe.txt", "safe", ""}};
    entries.insert(entries.end(), c.hostile.begin(), c.hostile.end());
    const fs::path arc = base / ("hostile" + std::to_string(n++) + ".7z");
    Write7z(arc, entries);

    try {
      kit.Extract7z(arc.string(), (box / "out").string());
      ADD_FAILURE() << "extraction went through";
    } catch (const archive::ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(e.code, c.code) << e.what();
    }
    EXPECT_TRUE(Listing(outside).empty());
    if (c.before_writing) {
      EXPECT_FALSE(fs::exists(box));
      continue;
    }
    for (const std::string& p : Listing(box)) {
      EXPECT_TRUE(p == "out" || p.rfind("out/", 0) == 0) << p;
      EXPECT_EQ(p.find("evil"), std::string::npos) << p;
    }
    EXPECT_EQ(ReadFile(box / "out" / "safe.txt"), "safe");
  }
}

TEST(ArchiveKit, KeepsLinksThatStayInside) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  const fs::path arc = base / "links.7z";
  Write7z(arc, {{"lib/libz.so.1.2", "elf", ""}, {"lib/libz.so", "", "libz.so.1.2"}, {"lib/up", "", "../lib/libz.so"}});
  kit.Extract7z(arc.string(), (base / "out").string());
  EXPECT_EQ(fs::read_symlink(base / "out" / "lib" / "libz.so"), "libz.so.1.2");
  EXPECT_EQ(ReadFile(base / "out" / "lib" / "up"), "elf");

  // Links packed by 7zz among files of the same block (libarchive cannot list those without
  // decoding; the extraction must not stumble over that).
  const fs::path content = MakeContent(base);
  fs::create_symlink("readme.txt", content / "zz_link");
  fs::create_symlink("tool", content / "bin" / "a_link");
  const fs::path linked = base / "linked.7z";
  Run7zz({"a", "-bso0", "-bsp0", "-snl", linked.string(), content.string()});
  Run7zz({"x", "-y", "-bso0", "-bsp0", "-snl", "-o" + (base / "ref").string(), linked.string()});
  kit.Extract7z(linked.string(), (base / "ours").string());
  const auto ref = Tree(base / "ref");
  EXPECT_TRUE(Tree(base / "ours") == ref) << "the trees differ";
  EXPECT_EQ(ref.at("content/zz_link"), "link:readme.txt");
  EXPECT_EQ(ref.at("content/bin/a_link"), "link:tool");
}

TEST(ArchiveKit, BrokenArchivesThrowWithACode) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const fs::path content = MakeContent(base);
  const auto kit = LoadedKit(base);
  const fs::path good = base / "good.7z";
  Run7zz({"a", "-bso0", "-bsp0", good.string(), content.string()});
  const std::string bytes = ReadFile(good);
  ASSERT_GT(bytes.size(), 4096u);
  // Stored (no compression): a damaged byte decodes fine and only the CRC tells.
  const fs::path stored = base / "stored.7z";
  Run7zz({"a", "-bso0", "-bsp0", "-mx0", stored.string(), content.string()});
  std::string bad_crc = ReadFile(stored);
  bad_crc[32 + 100] = static_cast<char>(bad_crc[32 + 100] ^ 0xff);

  std::string corrupt = bytes;
  for (size_t k = 1000; k < 1400; ++k) corrupt[k] = static_cast<char>(corrupt[k] ^ 0x5a);
  std::string bad_header = bytes;  // the end header (names, sizes) sits at the end
  for (size_t k = bytes.size() - 60; k < bytes.size() - 20; ++k) bad_header[k] = static_cast<char>(bad_header[k] ^ 0x5a);

  struct Case {
    const char* label;
    std::string bytes;  // empty: no file at all
    int64_t code;
  };
  const Case cases[] = {
      {"missing file", "", ENOENT},
      {"not an archive", "just some text that is not a 7z archive\n", EILSEQ},
      {"truncated to half", bytes.substr(0, bytes.size() / 2), EILSEQ},
      {"truncated by one byte", bytes.substr(0, bytes.size() - 1), EILSEQ},
      {"packed data damaged", corrupt, EILSEQ},
      {"header damaged", bad_header, EILSEQ},
      {"stored data with a wrong CRC", bad_crc, EILSEQ},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path arc = base / ("broken" + std::to_string(n++) + ".7z");
    if (!c.bytes.empty()) WriteFile(arc, c.bytes);
    try {
      kit.Extract7z(arc.string(), (base / ("out" + std::to_string(n))).string());
      ADD_FAILURE() << "extraction went through";
    } catch (const archive::ArchiveError& e) {
      EXPECT_EQ(e.code, c.code) << e.what();
      EXPECT_GT(std::string(e.what()).size(), 5u);
    }
  }
}

// The sanitizer's allocation hook, when the tests run under it: records the largest request.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                        void (*)(const volatile void*)) __attribute__((weak));
std::atomic<size_t> g_largest_allocation{0};
void RecordAllocation(const volatile void*, size_t size) {
  size_t seen = g_largest_allocation.load();
  while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
  }
}
void IgnoreFree(const volatile void*) {}

std::string FromBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// Headers of a few dozen bytes whose packed header declares gigabytes unpacked (found by the
// archive fuzzer): refused as damaged before libarchive allocates what they declare.
TEST(ArchiveKit, AHeaderThatDeclaresGigabytesIsRefusedBeforeAnythingIsAllocated) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  fs::create_directories(base);
  const auto kit = LoadedKit(base);
  const char* const inputs[] = {
      // 12 GB declared
      "N3q8ryccAASsCvvjBgAAAAAAAABCAAAAAAAAERMCADBgAABsbwoBBAYAAQkGAAcLAQABAQAMBgAICgEgMDo2AAAFAfHy/57/"
      "0f+LAHgAdAAAABQKAQAFWjHVEpvdARUGAQAggKSBAAA=",
      // 23 GB declared
      "N3q8ryccAASsCvvjBgAAAAAAAABCAAAAAAAAVVRGLTE2QkVscwoBBAYAAQkGAAcLAQABAQAMBgAICgEgMDo2AAAFARENAGEALgB0AH"
      "gAdAAAAOz1/wMFWjHVEpvdARUGAQAggKSBAAA=",
  };
  const bool hooked = __sanitizer_install_malloc_and_free_hooks &&
                      __sanitizer_install_malloc_and_free_hooks(RecordAllocation, IgnoreFree) != 0;
  int n = 0;
  for (const char* input : inputs) {
    SCOPED_TRACE(n);
    const fs::path arc = base / ("declares" + std::to_string(n++) + ".7z");
    WriteFile(arc, FromBase64(input));
    g_largest_allocation = 0;
    try {
      (void)kit.List7z(arc.string());
      ADD_FAILURE() << "listed";
    } catch (const archive::ArchiveError& e) {
      EXPECT_EQ(e.code, EILSEQ) << e.what();
    }
    try {
      kit.Extract7z(arc.string(), (base / "out").string());
      ADD_FAILURE() << "extracted";
    } catch (const archive::ArchiveError& e) {
      EXPECT_EQ(e.code, EILSEQ) << e.what();
    }
    if (hooked) {
      EXPECT_LT(g_largest_allocation.load(), size_t{256} << 20);
    }
  }
  if (!hooked) GTEST_SKIP() << "no sanitizer allocation hook in this build; the refusals were checked";
}

// The archive is packed once, before the locale changes, so a difference between rounds can come
// only from the kit's extraction.
TEST(ArchiveKit, EntryNamesAreUtf8WhateverTheProcessLocale) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  WriteFile(base / "src" / "Привет мир.txt", "ru");
  WriteFile(base / "src" / "日本語" / "ファイル.txt", "ja");
  const fs::path arc = base / "names.7z";
  Run7zz({"a", "-bso0", "-bsp0", arc.string(), (base / "src").string()});
  for (const char* loc : {"C", "POSIX", "C.UTF-8"}) {
    SCOPED_TRACE(loc);
    // setlocale acts on the whole process, which is why the locale is put back to "C" after the
    // loop, the one a program starts in.
    ASSERT_NE(setlocale(LC_ALL, loc), nullptr);
    const fs::path out = base / (std::string("out-") + loc);
    kit.Extract7z(arc.string(), out.string());
    EXPECT_EQ(ReadFile(out / "src" / "Привет мир.txt"), "ru");
    EXPECT_EQ(ReadFile(out / "src" / "日本語" / "ファイル.txt"), "ja");
  }
  setlocale(LC_ALL, "C");
}

// Checks the kit's packing with 7zz as the independent reader: its integrity test, its listing and
// a full extraction must all agree with the input.
TEST(ArchiveKit, PackedArchivePasses7zzTestAndHoldsTheFiles) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  std::string big;
  // Gives long text with little short-range repetition: 0, 7919, 15838, and at k = 13 the
  // remainder wraps to 2944. The largest product, 199999 * 7919, still fits in a 32-bit int.
  for (int k = 0; k < 200000; ++k) big += std::to_string(k * 7919 % 100003) + ",";
  WriteFile(base / "in" / "diagnosis.log", big);
  WriteFile(base / "in" / "a" / "系统信息.txt", "系统\n");
  WriteFile(base / "in" / "b" / "empty.txt", "");
  const std::vector<std::string> files = {(base / "in" / "diagnosis.log").string(),
                                          (base / "in" / "a" / "系统信息.txt").string(),
                                          (base / "in" / "b" / "empty.txt").string()};
  const fs::path arc = base / "out" / "diag.7z";
  // With a file already at the target, the checks below also prove that packing replaces it rather
  // than adding to it or refusing.
  WriteFile(arc, "an older file that the new archive replaces");
  kit.Pack7z(files, arc.string());

  auto t = RunProgram(k7zz, {"t", arc.string()});
  EXPECT_EQ(t.exit_code, 0) << t.output;
  // -slt prints one "Path = " line for an entry, and -ba leaves out the header block, whose own
  // path line would otherwise be counted as a name. The prefix is 7 characters long, hence
  // substr(7).
  auto l = RunProgram(k7zz, {"l", "-ba", "-slt", arc.string()});
  ASSERT_EQ(l.exit_code, 0) << l.output;
  std::vector<std::string> names;
  std::istringstream in(l.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Path = ", 0) == 0) names.push_back(line.substr(7));
  }
  std::sort(names.begin(), names.end());
  // Files are stored under their last name alone: the folders in, a and b do not appear. Sorting
  // is by bytes, which puts the Chinese name after the ASCII ones.
  EXPECT_EQ(names, (std::vector<std::string>{"diagnosis.log", "empty.txt", "系统信息.txt"}));
  Run7zz({"x", "-y", "-bso0", "-bsp0", "-o" + (base / "check").string(), arc.string()});
  EXPECT_EQ(ReadFile(base / "check" / "diagnosis.log"), big);
  EXPECT_EQ(ReadFile(base / "check" / "系统信息.txt"), "系统\n");
  EXPECT_TRUE(fs::exists(base / "check" / "empty.txt"));
  // Nothing is left beside the archive.
  EXPECT_EQ(Listing(base / "out"), (std::vector<std::string>{"diag.7z"}));
}

// Each call passes a good file first and the bad one second, so the failure concerns just one of
// the inputs. Afterwards the old archive must be untouched, with no partial file beside it.
TEST(ArchiveKit, PackingAFileThatIsNotThereKeepsTheOldArchive) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  WriteFile(base / "in" / "one.txt", "1");
  const fs::path arc = base / "out" / "diag.7z";
  WriteFile(arc, "old");
  fs::create_directories(base / "in" / "folder");
  // The link points to a file that exists, so the refusal is for being a link and not for a
  // missing target.
  fs::create_symlink(base / "in" / "one.txt", base / "in" / "link.txt");
  struct Case {
    const char* label;
    std::string file;
    int64_t code;
  };
  const Case cases[] = {
      {"missing", (base / "in" / "gone.txt").string(), ENOENT},
      {"folder", (base / "in" / "folder").string(), EINVAL},
      {"symbolic link", (base / "in" / "link.txt").string(), ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      kit.Pack7z({(base / "in" / "one.txt").string(), c.file}, arc.string());
      ADD_FAILURE() << "packing went through";
    } catch (const archive::ArchiveError& e) {
      EXPECT_EQ(e.code, c.code) << e.what();
      // The message must hold the path of the bad input, so that a caller packing several files
      // can tell which one failed.
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(arc), "old");
    EXPECT_EQ(Listing(base / "out"), (std::vector<std::string>{"diag.7z"}));
  }
}

TEST(ArchiveKit, LoadAcceptsOnlyTheDescriptorItCarries) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto d = archive::EngineDescriptor();
  const std::string good(reinterpret_cast<const char*>(d.data()), d.size());
  // The variants below index size() / 2 and cut at size() - 1, which an empty descriptor would not
  // allow.
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  // Flipping one bit keeps the length, so a check of the size alone would let this variant
  // through.
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    const char* label;
    std::string bytes;
    // Tells an absent file from an empty one, since both cases have empty bytes.
    bool missing;
    bool loads;
  };
  const Case cases[] = {
      {"the carried descriptor", good, false, true},
      {"missing", "", true, false},
      {"empty", "", false, false},
      {"one byte changed", flipped, false, false},
      {"one byte short", good.substr(0, good.size() - 1), false, false},
      {"one byte more", good + "\n", false, false},
      {"code instead of the descriptor", ReadFile("/usr/bin/7zz"), false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = base / ("engine" + std::to_string(n++)) / "7za.dll";
    // The folder is made even for the missing case, so the file is the one thing absent from the
    // path.
    fs::create_directories(p.parent_path());
    if (!c.missing) WriteFile(p, c.bytes);
    if (c.loads) {
      EXPECT_NO_THROW(archive::ArchiveKit::Load(p.string()));
    } else {
      try {
        archive::ArchiveKit::Load(p.string());
        ADD_FAILURE() << "loaded";
      } catch (const archive::ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
        // The exact code is checked just for an absent file; for wrong content the test asks only
        // for an ArchiveError that names the path.
        if (c.missing) {
          EXPECT_EQ(e.code, ENOENT);
        }
      }
    }
  }
}

// Resource 103 is embedded into this test program from the same file as into the installer; the
// step the engine runs (write it out, then load) must pass.
TEST(ArchiveKit, Resource103WrittenOutLoads) {
  TestSysroot root;
  auto res = resources::Find(resources::SelfModule(), 103, "CUSTOM");
  ASSERT_TRUE(res.has_value());
  const auto d = archive::EngineDescriptor();
  // Comparing the embedded bytes first separates causes: if the load below fails, the resource
  // itself was right and the writing out or the path is to blame.
  ASSERT_EQ(std::string(res->begin(), res->end()), std::string(d.begin(), d.end()));
  // Zero is the success result. The file is written under a Windows path, and root.Native gives
  // the matching host path for Load.
  ASSERT_EQ(utils::ExtractResource(resources::SelfModule(), 103, u"C:\\Temp\\res\\7za.dll", u"CUSTOM"), 0u);
  EXPECT_NO_THROW(archive::ArchiveKit::Load(root.Native("C:\\Temp\\res\\7za.dll").string()));
}

}  // namespace

namespace {

// The folder is made by the writing side; when it cannot be, the error names it and nothing hangs.
TEST(ArchiveKit, FolderThatCannotBeMadeThrows) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  WriteFile(base / "src" / "a.txt", "a");
  const fs::path arc = base / "a.7z";
  Run7zz({"a", "-bso0", "-bsp0", arc.string(), (base / "src").string()});
  WriteFile(base / "plain", "a file where the folder should be");
  struct Case {
    const char* label;
    fs::path folder;
    int64_t code;
  };
  const Case cases[] = {
      {"a file in its place", base / "plain", ENOTDIR},
      {"below a file", base / "plain" / "sub", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      kit.Extract7z(arc.string(), c.folder.string());
      ADD_FAILURE() << "extraction went through";
    } catch (const archive::ArchiveError& e) {
      EXPECT_EQ(e.code, c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.folder.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ReadFile(base / "plain"), "a file where the folder should be");
}

// A file size limit, as a full disk shows itself to one process: writes past it fail with EFBIG
// (SIGXFSZ ignored, as a process that handles its write errors has it). Only the soft limit is
// lowered, so it can be raised again.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

std::string Zeros(size_t n) { return std::string(n, '\0'); }

// A write that fails part-way is a failure with the system's errno and message, the half-written
// file is gone (no file padded with zeros stays), and the same archive extracts once there is room.
TEST(ArchiveKit, AFailedWriteIsAFailureAndLeavesNoHalfWrittenFile) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  WriteFile(base / "src" / "first.txt", "first\n");
  WriteFile(base / "src" / "big.bin", Zeros(4 << 20) + "tail");
  const fs::path arc = base / "a.7z";
  Run7zz({"a", "-bso0", "-bsp0", arc.string(), (base / "src").string()});
  Run7zz({"x", "-y", "-bso0", "-bsp0", "-o" + (base / "ref").string(), arc.string()});

  const fs::path out = base / "out";
  {
    FileSizeLimit limit(1 << 20);
    try {
      kit.Extract7z(arc.string(), out.string());
      ADD_FAILURE() << "extraction went through";
    } catch (const archive::ArchiveError& e) {
      EXPECT_EQ(e.code, EFBIG) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::strerror(EFBIG)), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("big.bin"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(out / "src" / "big.bin"));

  fs::remove_all(out);
  kit.Extract7z(arc.string(), out.string());
  EXPECT_EQ(Tree(out), Tree(base / "ref"));
}

// Only regular files, folders and links come out of a package: a FIFO (packed by 7zz from a real
// one) or a device, socket or hard link (libarchive's writer; devices need root to exist) refuses
// the whole archive before anything is written, also when it comes last.
TEST(ArchiveKit, EntriesThatAreNotFilesFoldersOrLinksRefuseTheArchive) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  WriteFile(base / "fifo_src" / "aaa.txt", "safe");
  ASSERT_EQ(mkfifo((base / "fifo_src" / "zzz_pipe").c_str(), 0644), 0);
  const fs::path fifo_7zz = base / "fifo.7z";
  Run7zz({"a", "-bso0", "-bsp0", fifo_7zz.string(), (base / "fifo_src").string()});

  struct Case {
    const char* label;
    fs::path archive;
    std::vector<Entry> entries;  // written with libarchive when not empty
    const char* says;
  };
  const Case cases[] = {
      {"FIFO by 7zz", fifo_7zz, {}, "is a FIFO"},
      {"character device", base / "chr.7z", {{"safe.txt", "safe", ""}, {"null", "", "", S_IFCHR}}, "character device"},
      {"block device", base / "blk.7z", {{"safe.txt", "safe", ""}, {"disk", "", "", S_IFBLK}}, "block device"},
      {"FIFO", base / "fifo2.7z", {{"safe.txt", "safe", ""}, {"sub/pipe", "", "", S_IFIFO}}, "is a FIFO"},
      {"socket", base / "sock.7z", {{"safe.txt", "safe", ""}, {"sock", "", "", S_IFSOCK}}, "socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.entries.empty()) Write7z(c.archive, c.entries);
    const fs::path out = base / "out" / c.archive.stem();
    for (int step = 0; step < 2; ++step) {
      try {
        if (step == 0) {
          kit.Extract7z(c.archive.string(), out.string());
        } else {
          kit.List7z(c.archive.string());
        }
        ADD_FAILURE() << (step == 0 ? "extraction" : "listing") << " went through";
      } catch (const archive::ArchiveError& e) {
        EXPECT_EQ(e.code, EPERM) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

// An entry whose bytes fail their CRC (one byte changed in a stored 7z) is removed; the entries
// before it stay and the failure is the damaged-archive failure it always was.
TEST(ArchiveKit, AnEntryThatFailsItsCrcIsRemoved) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  const std::string good(5000, 'g');
  std::string bad;
  for (int k = 0; k < 400; ++k) bad += "damaged-entry-" + std::to_string(k) + "\n";
  WriteFile(base / "src" / "a_good.txt", good);
  WriteFile(base / "src" / "b_bad.txt", bad);
  const fs::path arc = base / "stored.7z";
  // Stored, one file after the other: a changed byte decodes fine and only the CRC tells.
  Run7zz({"a", "-bso0", "-bsp0", "-mx0", "-ms=off", arc.string(), (base / "src").string()});
  std::string bytes = ReadFile(arc);
  const size_t at = bytes.find("damaged-entry-200");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'D';
  WriteFile(arc, bytes);

  const fs::path out = base / "out";
  try {
    kit.Extract7z(arc.string(), out.string());
    ADD_FAILURE() << "extraction went through";
  } catch (const archive::ArchiveError& e) {
    EXPECT_EQ(e.code, EILSEQ) << e.what();
    EXPECT_NE(std::string(e.what()).find("CRC"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(out / "src" / "b_bad.txt"));
  EXPECT_EQ(ReadFile(out / "src" / "a_good.txt"), good);
}

// The listing gives each entry's kind, declared size and link target. Without links it reads the
// header only: damaged packed data does not stop it (the extraction of the same file fails).
TEST(ArchiveKit, ListingGivesTheDeclaredEntries) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  WriteFile(base / "src" / "data.bin", Zeros(3 << 20));
  WriteFile(base / "src" / "sub" / "note.txt", "note");
  const fs::path plain = base / "plain.7z", linked = base / "linked.7z";
  Run7zz({"a", "-bso0", "-bsp0", plain.string(), (base / "src").string()});
  fs::create_symlink("note.txt", base / "src" / "sub" / "link");
  Run7zz({"a", "-bso0", "-bsp0", "-snl", linked.string(), (base / "src").string()});
  std::string bytes = ReadFile(plain);
  for (size_t k = 40; k < 200; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0x5a);
  WriteFile(plain, bytes);

  auto listing = [&](const fs::path& arc) {
    std::map<std::string, std::string> got;
    for (const archive::ArchiveEntry& e : kit.List7z(arc.string())) {
      const char* kind = e.type == archive::ArchiveEntry::Type::kFolder ? "folder"
                         : e.type == archive::ArchiveEntry::Type::kLink ? "link"
                                                                         : "file";
      got[e.name] = std::string(kind) + " " + std::to_string(e.size) + " " + e.link;
    }
    return got;
  };
  std::map<std::string, std::string> want = {{"src/", "folder 0 "},
                                             {"src/data.bin", "file " + std::to_string(3 << 20) + " "},
                                             {"src/sub/", "folder 0 "},
                                             {"src/sub/note.txt", "file 4 "}};
  EXPECT_EQ(listing(plain), want);
  EXPECT_THROW(kit.Extract7z(plain.string(), (base / "out").string()), archive::ArchiveError);
  want["src/sub/link"] = "link 0 note.txt";
  EXPECT_EQ(listing(linked), want);
}

// The room check, on a small file system of its own: a tmpfs mounted in a private mount namespace
// of a child process (root only; skipped elsewhere). An archive whose entries do not fit is
// refused before a byte is written (a few KiB of 7z holding 32 MiB of zeros, into 8 MiB); one that
// fits goes through; with a link in the archive the big file is still refused before it is written.
TEST(ArchiveKit, EntriesThatDoNotFitTheFreeSpaceAreRefusedBeforeWriting) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  WriteFile(base / "big" / "zeros.bin", Zeros(32 << 20));
  WriteFile(base / "big" / "readme.txt", "zeros follow\n");
  WriteFile(base / "fits" / "zeros.bin", Zeros(5 << 20));
  for (int k = 0; k < 20; ++k) WriteFile(base / "fits" / ("small" + std::to_string(k)), "x");
  const fs::path big = base / "big.7z", fits = base / "fits.7z", linked = base / "linked.7z";
  Run7zz({"a", "-bso0", "-bsp0", big.string(), (base / "big").string()});
  Run7zz({"a", "-bso0", "-bsp0", fits.string(), (base / "fits").string()});
  // With a link the sizes after it are judged during the extraction, still before their bytes.
  fs::create_symlink("readme.txt", base / "big" / "a_link");
  Run7zz({"a", "-bso0", "-bsp0", "-snl", linked.string(), (base / "big").string()});
  ASSERT_LT(fs::file_size(big), 64u << 10);
  const fs::path mnt = base / "mnt";
  fs::create_directories(mnt);

  // The child prints one line per archive: "<code> <files left in the folder> <zeros.bin there>".
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    auto say = [&](const std::string& line) { (void)!write(pipefd[1], line.data(), line.size()); };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) {
      say(std::string("skip ") + std::strerror(errno) + "\n");
      _exit(0);
    }
    for (const fs::path& arc : {big, fits, linked}) {
      const fs::path out = mnt / arc.stem();
      std::string line = "0 ";
      try {
        kit.Extract7z(arc.string(), out.string());
      } catch (const archive::ArchiveError& e) {
        line = std::to_string(e.code) + " ";
      } catch (...) {
        line = "-2 ";
      }
      size_t files = 0, zeros = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        files += it->is_regular_file();
        zeros += it->path().filename() == "zeros.bin";
      }
      line += std::to_string(arc == linked ? zeros : files) + "\n";
      say(line);
      fs::remove_all(out, ec);
    }
    _exit(0);
  }
  close(pipefd[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  if (said.rfind("skip ", 0) == 0) GTEST_SKIP() << "no private tmpfs here: " << said;
  EXPECT_EQ(said, std::to_string(ENOSPC) + " 0\n0 21\n" + std::to_string(ENOSPC) + " 0\n");
}

}  // namespace
