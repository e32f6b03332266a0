/*
 * Runs a small logging program as a child process and checks the log file it leaves in its own
 * folder. RunFixture copies the program into a folder under a fresh TestSysroot, passes it a mode
 * word such as "lines" or "burst", and returns its exit status and stdout. The log is then read
 * back through Lines, which strips line ends, and compared with kLine and kEnd. Since the log sits
 * beside the executable, running twice in one folder continues the same file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;

namespace {

// status holds the raw waitpid value, so 0 means a normal exit with code 0. It stays -1 when no
// pipe could be made, which fails the callers' status checks.
struct FixtureRun {
  int status = -1;
  std::string out;
};

// Runs a copy of the log fixture placed in folder (its own program folder), capturing stdout.
FixtureRun RunFixture(const fs::path& folder, std::vector<std::string> args) {
  fs::create_directories(folder);
  const fs::path exe = folder / "vispar_log_fixture";
  // Overwriting lets a test run the fixture again in the same folder without removing the log of
  // the first run.
  fs::copy_file(kestrio::test::FixturePath("vispar_log_fixture"), exe, fs::copy_options::overwrite_existing);
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    // argv only points into path and args, so both must stay alive and unchanged until execv.
    std::vector<char*> argv;
    std::string path = exe.string();
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  // The output is drained to end of file before waitpid; a child blocked on a full pipe would
  // otherwise never exit. End of file arrives only because the parent has already closed its own
  // write end.
  FixtureRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fd[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

// Lines of a log written with CR LF ends; every line must have its CR.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // For "a\r\nb\r\n" the first LF is at 2, giving "a\r" and then "a", and the scan resumes at 3.
  // Text after the last LF is still returned as a line.
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(at, lf - at);
    EXPECT_TRUE(!line.empty() && line.back() == '\r') << line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = lf + 1;
  }
  return out;
}

// The groups are level, file, function, line number and message. The file group excludes colons,
// so the first colon ends it and "Vispar::Logger::Start" falls whole into the function group. The
// dot does not match CR, so lines must go through Lines first.
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=\d+\]\[(Info|Warn|Error)\]\[([^:\]]*):(.*)@:(\d+)\] (.*)$)");
const std::regex kEnd(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} End\.\.\.$)");

}  // namespace

TEST(SdkLog, NothingIsWrittenWithoutDebug) {
  TestSysroot root;
  const fs::path folder = root.path() / "prog";
  const FixtureRun r = RunFixture(folder, {"disabled"});
  ASSERT_EQ(r.status, 0);
  // No writer thread, and the pieces of a statement are not even evaluated.
  EXPECT_EQ(r.out, "threads=1 evaluated=0\n");
  EXPECT_FALSE(fs::exists(folder / "vispar_report.log"));
}

TEST(SdkLog, LinesCarryTimeThreadLevelSourceAndBanners) {
  TestSysroot root;
  const fs::path folder = root.path() / "Program Files" / "Kestrio";
  const FixtureRun r = RunFixture(folder, {"lines"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("threads=2 path=" + (folder / "vispar_report.log").string()), std::string::npos) << r.out;
  const std::vector<std::string> lines = Lines(ReadFile(folder / "vispar_report.log"));
  // Eight expected entries, the over-long line at index 7 and the end line at index 9 make ten.
  ASSERT_EQ(lines.size(), 10u);

  struct Expect {
    const char* level;
    const char* file;
    const char* function;
    const char* message;
  };
  const Expect expected[] = {
      {"Info", "log.cpp", "Vispar::Logger::Start", "Start..."},
      {"Info", "vispar_log_fixture.cpp", "main", "level zero"},
      {"Info", "vispar_log_fixture.cpp", "main", "level one 42 -7 true"},
      {"Warn", "vispar_log_fixture.cpp", "main", "level two"},
      {"Error", "vispar_log_fixture.cpp", "main", "level three"},
      {"Info", "transport_mgr.cpp", "TransportMgr::Uninit", "windows path"},
      {"Info", "request_storage.cpp", "RequestStorage::Init", "bare path"},
      {"Info", "vispar_log_fixture.cpp", "main", "wide \xc3\xbc\xe4\xb8\xad and utf-8 \xc3\xa9"},
  };
  std::string tid;
  for (size_t n = 0; n < std::size(expected); ++n) {
    const size_t i = n < 7 ? n : n + 1;  // line 7 has the over-long names
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine));
    EXPECT_EQ(m[1], expected[n].level);
    EXPECT_EQ(m[2], expected[n].file);
    EXPECT_EQ(m[3], expected[n].function);
    EXPECT_EQ(m[5], expected[n].message);
    // The thread id runs from just after "[tid=" to the first closing bracket, five characters
    // being the length of that prefix.
    const std::string this_tid = lines[i].substr(lines[i].find("[tid=") + 5, lines[i].find(']') - lines[i].find("[tid=") - 5);
    if (i == 0) tid = this_tid;
    EXPECT_EQ(this_tid, tid);  // every statement ran on the main thread
  }
  // Source names are cut at 259 characters, and the bracketed part at 511.
  const std::string& longest = lines[7];
  const std::string stamp = longest.substr(0, 23);
  // With a four-digit thread id, 279 characters come before the first g, so the cut at 511 keeps
  // 232 of them. The "@:" part and closing bracket are lost and the message follows directly,
  // which is why this line cannot match kLine.
  const std::string brackets = " [tid=" + tid + "][Error][" + std::string(259, 'f') + ":" + std::string(259, 'g');
  EXPECT_EQ(longest, stamp + brackets.substr(0, 511) + "long names");
  EXPECT_TRUE(std::regex_match(lines[9], kEnd)) << lines[9];

  // A second run appends to the same file, with its own banners.
  ASSERT_EQ(RunFixture(folder, {"lines"}).status, 0);
  const std::vector<std::string> twice = Lines(ReadFile(folder / "vispar_report.log"));
  ASSERT_EQ(twice.size(), 20u);
  EXPECT_NE(twice[10].find("] Start..."), std::string::npos);
  EXPECT_TRUE(std::regex_match(twice[19], kEnd));
}

TEST(SdkLog, LinesQueuedJustBeforeExitAreWrittenBeforeTheEndLine) {
  TestSysroot root;
  const fs::path folder = root.path() / "burst";
  const int n = 3000;
  ASSERT_EQ(RunFixture(folder, {"burst", std::to_string(n)}).status, 0);
  const std::vector<std::string> lines = Lines(ReadFile(folder / "vispar_report.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(n + 2));
  for (int i = 0; i < n; ++i) {
    const std::string& l = lines[static_cast<size_t>(i + 1)];
    // " burst " is 7 characters, so for 42 the last 9 characters are compared.
    ASSERT_EQ(l.substr(l.size() - (std::to_string(i).size() + 7)), " burst " + std::to_string(i)) << l;
  }
  EXPECT_TRUE(std::regex_match(lines.back(), kEnd));
}

TEST(SdkLog, RotationKeepsOneBackupOfTheOlderLines) {
  TestSysroot root;
  const fs::path folder = root.path() / "rotate";
  fs::create_directories(folder);
  // A backup that already exists must be replaced by the rotation, not block it or be appended to.
  kestrio::test::WriteFile(folder / "vispar_report.log.bak", "an older backup\r\n");
  ASSERT_EQ(RunFixture(folder, {"rotate"}).status, 0);

  const std::string bak = ReadFile(folder / "vispar_report.log.bak");
  const std::string log = ReadFile(folder / "vispar_report.log");
  EXPECT_GT(bak.size(), 8u * 1024 * 1024);
  EXPECT_EQ(bak.find("an older backup"), std::string::npos);
  const std::vector<std::string> old_lines = Lines(bak);
  EXPECT_NE(old_lines.front().find("] Start..."), std::string::npos);
  EXPECT_NE(old_lines[1].find("] fill 0 r"), std::string::npos);

  // The live file starts afresh after the rotation and ends the run.
  const std::vector<std::string> lines = Lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(log.size(), 8u * 1024 * 1024);
  EXPECT_EQ(log.find("Start..."), std::string::npos);
  EXPECT_NE(log.find("] after rotation\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines.back(), kEnd));
  // Every fill line is in one of the two files, once, in order.
  std::vector<int> fills;
  // The backup is read first because it holds the older lines; the order check below depends on
  // this.
  for (const auto* part : {&old_lines, &lines}) {
    for (const std::string& l : *part) {
      const size_t at = l.find("] fill ");
      // Skips the 7 characters of "] fill "; stoi then stops at the first character after the
      // number.
      if (at != std::string::npos) fills.push_back(std::stoi(l.substr(at + 7)));
    }
  }
  ASSERT_EQ(fills.size(), 8700u);
  for (int i = 0; i < 8700; ++i) ASSERT_EQ(fills[static_cast<size_t>(i)], i);
}
