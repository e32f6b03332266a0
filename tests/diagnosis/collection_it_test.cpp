// The diagnosis collection on a fixture machine: the archive (read back with libarchive and with
// 7zz) holds exactly the files of the sources, nothing reached through a link, the extra files
// under 50 MiB; two collections at once both end whole; without the engine nothing is packed.
// The diagnosis log's lines, with processes of the watched names really running.
#include "common/feedback/diagnosis.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths_config.h"
#include "common/utils/text.h"
#include "diagnosis_tree.h"
#include "platform/archive/archive.h"
#include "platform/sysroot/sysroot.h"
#include "read_7z.h"
#include "support/child_process.h"
#include "support/peer_process.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using diagnosis_test::BuildDiagnosisTree;
using diagnosis_test::DiagnosisTree;
using diagnosis_test::N;
using kestrio::test::ChildProcess;
using kestrio::test::FixturePath;
using kestrio::test::PeerProcess;
using kestrio::test::Read7z;
using kestrio::test::ReadFile;
using kestrio::test::RunProgram;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;
using kestrio::test::WriteFile;

namespace {

// Puts the bytes of the engine descriptor under the name 7za.dll. The length is passed explicitly
// so that zero bytes inside the data do not cut the string short.
void WriteEngine(const fs::path& folder) {
  const auto d = archive::EngineDescriptor();
  WriteFile(folder / "7za.dll", std::string(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::set<std::string> Names(const std::map<std::string, std::string>& entries) {
  std::set<std::string> out;
  for (const auto& [name, data] : entries) out.insert(name);
  return out;
}

// Splits on CR LF and requires every line, the last included, to end with it: "a\r\nb\r\n" gives a
// and b, and empty text gives no lines. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::vector<std::string> CrlfLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated line at " << pos;
    // Without this break, npos + 2 would wrap round to 1 and the loop would start over near the
    // beginning of the text.
    if (end == std::string::npos) break;
    const std::string line = text.substr(pos, end - pos);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in: " << line;
    out.push_back(line);
    pos = end + 2;
  }
  return out;
}

// Each test gets a fresh root with the source tree built in it. root_ is declared before tree_, so
// it is destroyed after it, and TearDown runs while both still exist.
class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal program is replaced by one that echoes its arguments, so the two .evtx entries
    // hold the command line they were exported with, and the tests can check it.
    root_.SetSetting("journal_program", FixturePath("argv_echo").string());
    tree_ = BuildDiagnosisTree(root_);
  }
  void TearDown() override { diagnosis_test::UnlockDiagnosisTree(); }

  // The tick keeps archives apart: "10" gives a name ending in KestrioDiagnosis-10.7z. The result
  // is a backslash path, which the tests convert before handing it to std::filesystem.
  std::u16string Archive(const std::string& tick) {
    return PathsConfig::Instance().TempSubDir(TempDirKind::kRoot) + u"\\KestrioDiagnosis-" + utils::Utf8ToWide(tick) + u".7z";
  }
  // Adds to the tree's own list the files made during collection and the one extra file that
  // should be taken. Tests compare for equality, so a surplus entry fails just as a missing one
  // does.
  std::set<std::string> Expected() const {
    std::set<std::string> names = tree_.taken;
    names.insert({"diagnosis.log", "Application.evtx", "System.evtx", "small.txt"});
    return names;
  }

  TestSysroot root_;
  DiagnosisTree tree_;
};

}  // namespace

TEST_F(CollectionTest, ArchiveHoldsExactlyTheSourcesFiles) {
  WriteEngine(N(PathsConfig::Instance().ComponentDir(ComponentType::kStore)));
  const std::u16string archive = Archive("1");
  // Whatever was at the archive's name before goes, a folder too.
  WriteFile(N(archive) / "old" / "x", "x");
  // A tagged name already in place is kept, not overwritten (the folder is made fresh, so the
  // rule shows between two sources that give the same tagged name).
  WriteFile(N(PathsConfig::Instance().ComponentRootDir(ComponentType::kStore)) / "5.1.2.3" / "logs" / "deeper" / "main.log",
            "second main.log");

  ASSERT_TRUE(diagnosis::CollectDiagnosis(archive, tree_.extra));
  std::string error;
  const auto entries = Read7z(N(archive), &error);
  ASSERT_TRUE(entries) << error;
  EXPECT_EQ(Names(*entries), Expected());
  // No entry may contain the secret text, whatever its name, which catches content that came in
  // under an expected name.
  for (const auto& [name, data] : *entries) EXPECT_EQ(data.find(tree_.secret), std::string::npos) << name;
  EXPECT_EQ(entries->at("[temp-launcher]launcher.log"), "launcher.log");
  EXPECT_EQ(entries->at("small.txt"), "small");
  // Two sources give this tagged name and the test does not fix which comes first, so either text
  // is accepted, but it must be one of them whole.
  const std::string main_log = entries->at("[kestrio-5.1.2.3]main.log");
  EXPECT_TRUE(main_log == "m" || main_log == "second main.log");
  EXPECT_NE(entries->at("Application.evtx").find("\"--user\""), std::string::npos);
  // The match stops at the @ because the start time after it changes from run to run.
  EXPECT_NE(entries->at("System.evtx").find("\"--system\",\"--no-pager\",\"--quiet\",\"--output=export\",\"--since=@"),
            std::string::npos)
      << entries->at("System.evtx");
  EXPECT_EQ(entries->at("diagnosis.log").rfind("CPU: ", 0), 0u);
  // The collection folder is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.temp / "KestrioDiagnosis")));

  // The reference tool reads the same archive.
  const auto listed = RunProgram("/usr/bin/7zz", {"l", "-ba", N(archive).string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  std::set<std::string> names;
  std::stringstream ss(listed.output);
  for (std::string line; std::getline(ss, line);) {
    // "date time attr size compressed  name": the name starts after the fifth column.
    if (line.size() < 54) continue;
    // Date and time take 19 characters, attributes 5 and the two sizes 12 each; with three single
    // spaces and the final two, the name starts at offset 53. Shorter lines hold no name and are
    // skipped above.
    names.insert(line.substr(53));
  }
  EXPECT_EQ(names, Expected()) << listed.output;
}

TEST_F(CollectionTest, ASecondCollectionWaitsAndBothArchivesAreWhole) {
  WriteEngine(N(PathsConfig::Instance().TempSubDir(TempDirKind::kInstallResources)));  // the second place
  bool a = false, b = false;
  // Each thread writes only its own flag, and the flags are read only after both joins, so they
  // need no lock. The ticks differ, so neither run can replace the other's archive.
  std::thread first([&] { a = diagnosis::CollectDiagnosis(Archive("10"), tree_.extra); });
  std::thread second([&] { b = diagnosis::CollectDiagnosis(Archive("11"), tree_.extra); });
  first.join();
  second.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  for (const char* tick : {"10", "11"}) {
    SCOPED_TRACE(tick);
    std::string error;
    const auto entries = Read7z(N(Archive(tick)), &error);
    ASSERT_TRUE(entries) << error;
    EXPECT_EQ(Names(*entries), Expected());
  }
}

// Every process of the user collects into the one collection folder: collections of two
// processes that overlap (started together or a little apart) both end with a whole archive.
TEST_F(CollectionTest, CollectionsOfTwoProcessesBothEndWhole) {
  WriteEngine(N(PathsConfig::Instance().ComponentDir(ComponentType::kStore)));
  std::set<std::string> expected = Expected();
  expected.erase("small.txt");  // the peers offer no extra files
  const int apart[] = {0, 20, 50, 100, 0, 20, 50, 100, 0, 20, 50, 100};
  int round = 0, lost = 0;
  for (const int apart_ms : apart) {
    SCOPED_TRACE("started " + std::to_string(apart_ms) + " ms apart");
    const std::string tick_a = std::to_string(20 + 2 * round), tick_b = std::to_string(21 + 2 * round);
    ++round;
    const fs::path peer = FixturePath("diagnosis_peer");
    PeerProcess a(peer, {utils::WideToUtf8(Archive(tick_a))});
    std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms));
    PeerProcess b(peer, {utils::WideToUtf8(Archive(tick_b))});
    a.ReadAll(60000);
    b.ReadAll(60000);
    bool whole = a.Wait(60000) == 0 && b.Wait(60000) == 0;
    for (const std::string& tick : {tick_a, tick_b}) {
      std::string error;
      const auto entries = Read7z(N(Archive(tick)), &error);
      if (!entries || Names(*entries) != expected) whole = false;
    }
    if (!whole) ++lost;
  }
  EXPECT_EQ(lost, 0) << "an archive was lost or incomplete in " << lost << " of " << std::size(apart) << " rounds";
  // Nothing of the runs stays: no collection folder, no lock.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.temp / "KestrioDiagnosis")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.temp / "KestrioDiagnosis.lock")));
}

TEST_F(CollectionTest, WithoutTheEngineNothingIsPacked) {
  const std::u16string archive = Archive("2");
  EXPECT_FALSE(diagnosis::CollectDiagnosis(archive, {}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(N(archive))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.temp / "KestrioDiagnosis")));
  // A file that only looks like the engine is not it either.
  WriteFile(N(PathsConfig::Instance().ComponentDir(ComponentType::kStore)) / "7za.dll", "MZ not the engine");
  // This is the folder where the first test's engine is accepted, so only the file's content can
  // cause the refusal.
  EXPECT_FALSE(diagnosis::CollectDiagnosis(archive, {}));
}

TEST_F(CollectionTest, ACollectionFolderThatIsALinkIsNotFollowed) {
  WriteEngine(N(PathsConfig::Instance().ComponentDir(ComponentType::kStore)));
  const fs::path elsewhere = root_.path() / "elsewhere";
  WriteFile(elsewhere / "keep.txt", "keep");
  fs::create_directory_symlink(elsewhere, tree_.temp / "KestrioDiagnosis");
  ASSERT_TRUE(diagnosis::CollectDiagnosis(Archive("3"), {}));
  // The kept file shows that clearing the collection folder did not reach through the link, and
  // the check after it shows that the log was not written through it.
  EXPECT_EQ(ReadFile(elsewhere / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(elsewhere / "diagnosis.log"));
}

TEST(DiagnosisLog, LinesInOrderWithTheWatchedProcesses) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Kestrio");
  // Processes under the watched names: the store client, and two helpers of which only the one
  // whose image path names the product counts.
  const fs::path helper = FixturePath("LongNamedTestHelper.exe");
  // One helper program is copied under three names, because the log finds processes by image name
  // and, for the Murmex ones, by path as well.
  const fs::path store = root.path() / "bin" / "KestrioStore.exe";
  const fs::path ours = root.path() / "Kestrio" / "MurmexAppHost.exe";
  const fs::path theirs = root.path() / "plain" / "MurmexAppEx.exe";
  for (const fs::path& p : {store, ours, theirs}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(helper, p);
  }
  ScopedEnv env;
  // Set before the children start so that they inherit it and are still running when the log is
  // written.
  env.Set("HELPER_SLEEP_MS", "60000");
  ChildProcess s(store, {store.string()}), o(ours, {ours.string()}), t(theirs, {theirs.string()});
  ASSERT_GT(s.pid(), 0);
  const fs::path folder = root.path() / "collect";
  fs::create_directories(folder);
  diagnosis::WriteDiagnosisLog(folder);
  const auto lines = CrlfLines(ReadFile(folder / "diagnosis.log"));
  const std::vector<std::string> prefixes = {
      "CPU: ", "windows version: ", "GPU: "};
  ASSERT_GT(lines.size(), 20u);
  // i is a cursor that moves through the log in order. Values that depend on the machine are
  // matched by prefix only, and the two while loops skip runs of adapter lines of unknown length.
  size_t i = 0;
  for (const std::string& p : prefixes) EXPECT_EQ(lines[i++].rfind(p, 0), 0u) << p;
  while (i < lines.size() && lines[i].rfind("MainVersion: ", 0) != 0) ++i;  // the GPU lines
  const std::vector<std::string> next = {"MainVersion: 1.0.0.0", "KestrioVersion: 1.0.0.0", "ImageVersion: 1.0.0.0",
                                         "QuorVersion: 1.0.0.0"};
  for (const std::string& want : next) {
    // The skip loop above stops at the end of the log if MainVersion never appears, so the index
    // is checked before use.
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i++], want);
  }
  EXPECT_EQ(lines[i++].rfind("GUID: ", 0), 0u);
  EXPECT_EQ(lines[i++], "ChannelId: 2000");
  EXPECT_EQ(lines[i++], "env detect desc: ");
  for (const char* label : {"操作系统: ", "CPU型号: ", "主板: ", "内存: ", "显卡型号: "}) EXPECT_EQ(lines[i++].rfind(label, 0), 0u) << label;
  while (i < lines.size() && lines[i].rfind("OpenGL版本: ", 0) != 0) ++i;  // more adapter lines
  for (const char* label : {"OpenGL版本: ", "Pindora版本: 1.0.0.0", "Pindora路径: ", "性能配置: "})
    EXPECT_EQ(lines[i++].rfind(label, 0), 0u) << label;
  // Exactly five lines must remain: four processes and the system load. A line for the helper
  // under plain would make six. The check also keeps the indexing below in range.
  ASSERT_EQ(lines.size(), i + 5);
  // Watched programs that are not running still get a line, with zeros.
  EXPECT_EQ(lines[i++], "QuorHeadless.exe cpu:0 private memory:0");
  EXPECT_EQ(lines[i++], "Kestrio.exe cpu:0 private memory:0");
  const std::string store_line = lines[i++];
  EXPECT_EQ(store_line.rfind("KestrioStore.exe cpu:", 0), 0u);
  // The store client is running, so its memory must not be zero; a nonzero number never starts
  // with 0, so this search is enough.
  EXPECT_EQ(store_line.find(" private memory:0"), std::string::npos) << store_line;
  EXPECT_EQ(lines[i++].rfind("MurmexAppHost.exe cpu:", 0), 0u);
  const std::string load = lines[i++];
  ASSERT_EQ(load.rfind("system cpu usage:", 0), 0u);
  // The label is 17 characters long, so "system cpu usage:37" yields 37.
  const int value = std::stoi(load.substr(17));
  EXPECT_GE(value, 0);
  EXPECT_LE(value, 100);
}

TEST(DiagnosisSources, NamesAndVersions) {
  // Matching is case-sensitive. The .log or .xlog ending must come last, so a.log.1 is refused,
  // while logcatd and tombstone_ count as beginnings.
  const struct {
    const char* name;
    bool log;
  } names[] = {{"a.log", true}, {"a.xlog", true}, {"A.LOG", false}, {"a.log.1", false}, {"logcatd", true},
               {"logcatd-2.txt", true}, {"tombstone_07", true}, {"Tombstone", false}, {".log", true}, {"log", false}};
  for (const auto& c : names) EXPECT_EQ(diagnosis::IsLogFileName(c.name), c.log) << c.name;
  // A version is exactly four dot-separated groups of digits, none of them empty: 5..2.3 has four
  // groups but fails on the second.
  const struct {
    const char* text;
    bool version;
  } versions[] = {{"5.1.2.3", true}, {"10.0.19045.1", true}, {"5.1.2", false}, {"5.1.2.3.4", false},
                  {"v5.1.2.3", false}, {"5.1.2.x", false}, {"", false}, {"5..2.3", false}};
  for (const auto& c : versions) EXPECT_EQ(diagnosis::IsVersionString(c.text), c.version) << c.text;
}

TEST(DiagnosisSources, JournalThatCannotRunIsReportedOnStandardOutput) {
  TestSysroot root;
  root.SetSetting("journal_program", (root.path() / "no-such-journal").string());
  const fs::path folder = root.path() / "collect";
  fs::create_directories(folder);
  testing::internal::CaptureStdout();
  diagnosis::ExportEventLogs(folder);
  const std::string out = testing::internal::GetCapturedStdout();
  // The line appears twice, once for each of the two logs, so a failed first export does not stop
  // the second from being tried.
  EXPECT_EQ(out, "EvtExportLog failed for initial export with 2.\nEvtExportLog failed for initial export with 2.\n");
}
