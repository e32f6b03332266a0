// The archive kit against real archives: made by 7zz at test time (the tool that packs the
// component packages) and, for hostile entries that 7zz will not write, by libarchive's writer.
#include "platform/archive/archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <clocale>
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
    const std::string rel = fs::relative(p, root).string();
    struct stat st {};
    // lstat looks at the link itself; stat would follow it, and a link would then compare equal to
    // a copy of its target. The iterator does not descend into linked folders by default either,
    // so such a link gives one entry.
    lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link:" + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      // The prefix puts the exec bit into the compared value, so a script that loses it differs
      // even when its bytes match. An empty file gives a bare "file:".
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
    out.push_back(fs::relative(it->path(), root).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Each round builds a fresh archive, expects Extract7z to throw with a fitting message and a
// nonzero code, then checks the disk. Both the outside folder and the parent of the extraction
// folder are inspected, since a relative escape lands in the latter.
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
  };
  // Extraction goes to box/out, so "../evil.txt" would land in box, and the link sub/out with
  // target "../../outside" resolves to box/outside. The text "bsolute" matches with either case of
  // the first letter. In the last case the link is harmless by itself; writing a file through it
  // is what must be refused.
  const Case cases[] = {
      {"dot-dot", {{"../evil.txt", "x", ""}}, "'..'"},
      {"dot-dot inside the name", {{"sub/../../evil.txt", "x", ""}}, "'..'"},
      {"absolute path", {{(outside / "abs.txt").string(), "x", ""}}, "bsolute"},
      {"link to an absolute folder, then a file through it",
       {{"out", "", outside.string()}, {"out/evil.txt", "x", ""}}, "leads out"},
      {"link climbing out, then a file through it",
       {{"sub/out", "", "../../outside"}, {"sub/out/evil.txt", "x", ""}}, "leads out"},
      {"link that stays inside, then a file through it",
       {{"in", "", "sub"}, {"sub/keep.txt", "k", ""}, {"in/evil.txt", "x", ""}}, "symlink"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both folders are reset in each round, so leftovers of one case can neither fail nor satisfy
    // the checks of the next.
    fs::remove_all(box);
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::vector<Entry> entries = {{"safe.txt", "safe", ""}};
    entries.insert(entries.end(), c.hostile.begin(), c.hostile.end());
    const fs::path arc = base / ("hostile" + std::to_string(n++) + ".7z");
    Write7z(arc, entries);

    try {
      kit.Extract7z(arc.string(), (box / "out").string());
      // This failure is not fatal, so the disk checks after the catch still run and show where the
      // entry went.
      ADD_FAILURE() << "extraction went through";
    } catch (const archive::ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(e.code, 0);
    }
    EXPECT_TRUE(Listing(outside).empty());
    for (const std::string& p : Listing(box)) {
      // The slash in the prefix matters: a sibling such as "out2" would pass a test for plain
      // "out".
      EXPECT_TRUE(p == "out" || p.rfind("out/", 0) == 0) << p;
      EXPECT_EQ(p.find("evil"), std::string::npos) << p;
    }
    // The good entry comes first in the archive and stays on disk: a refusal does not roll back
    // what was already extracted.
    EXPECT_EQ(ReadFile(box / "out" / "safe.txt"), "safe");
  }
}

TEST(ArchiveKit, KeepsLinksThatStayInside) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const auto kit = LoadedKit(base);
  const fs::path arc = base / "links.7z";
  // lib/up leads through lib/libz.so to lib/libz.so.1.2. Its target contains "..", yet from
  // out/lib it resolves inside the extraction folder, so a blanket ban on ".." in link targets
  // would fail here.
  Write7z(arc, {{"lib/libz.so.1.2", "elf", ""}, {"lib/libz.so", "", "libz.so.1.2"}, {"lib/up", "", "../lib/libz.so"}});
  kit.Extract7z(arc.string(), (base / "out").string());
  // Compares the stored link text, which must stay relative and unchanged; the next check follows
  // both links to the data.
  EXPECT_EQ(fs::read_symlink(base / "out" / "lib" / "libz.so"), "libz.so.1.2");
  EXPECT_EQ(ReadFile(base / "out" / "lib" / "up"), "elf");
}

// Damages a good archive in different places and expects one code for a file that cannot be found
// and another for unusable content.
TEST(ArchiveKit, BrokenArchivesThrowWithACode) {
  TestSysroot root;
  const fs::path base = root.path() / "work";
  const fs::path content = MakeContent(base);
  const auto kit = LoadedKit(base);
  const fs::path good = base / "good.7z";
  Run7zz({"a", "-bso0", "-bsp0", good.string(), content.string()});
  const std::string bytes = ReadFile(good);
  // The offsets used below need a file of this size; on a tiny one they would run past the end or
  // into the end header.
  ASSERT_GT(bytes.size(), 4096u);

  std::string corrupt = bytes;
  // XOR with a nonzero value changes every byte it touches, so bytes 1000 to 1399 are sure to
  // differ from the good archive. The start of the file stays intact, so it is still recognised as
  // 7z.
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
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path arc = base / ("broken" + std::to_string(n++) + ".7z");
    if (!c.bytes.empty()) WriteFile(arc, c.bytes);
    try {
      // n was already raised above, so broken0.7z goes to out1; each case still has a folder of
      // its own.
      kit.Extract7z(arc.string(), (base / ("out" + std::to_string(n))).string());
      ADD_FAILURE() << "extraction went through";
    } catch (const archive::ArchiveError& e) {
      EXPECT_EQ(e.code, c.code) << e.what();
      EXPECT_GT(std::string(e.what()).size(), 5u);
    }
  }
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
