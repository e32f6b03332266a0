/*
 * Drives the process-wide logger through Init, KLOG and Uninit, then reads the log file back to
 * check its banners, order, line cap and handling of repeats. The order matters: the TestSysroot
 * must exist before Init, and the file is read after Uninit, when the run's lines and end banner
 * are in it. As the logger outlives each test, a test that calls Init must call Uninit too, or the
 * next Init would do nothing. Time stamps and the cutting of long lines are also checked directly,
 * without a file.
 */
#include "common/logger.h"

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;

namespace {

// Resolved anew at each call, so it needs the test's TestSysroot alive. The temp folder's text
// already ends in a backslash, so the rest is appended as it is.
fs::path LogFile() {
  return sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) + "Zanthem\\Kestrio\\kestrio_install.log");
}

// The newline that ends the text adds no entry, but empty lines inside it do; the line indexes
// used below count on both.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// A named function, because code directly in a test logs as TestBody; this shows that the caller's
// own name gets into the line.
void Named() { KLOG("value {} and {}", 42, std::string("text")); }

}  // namespace

TEST(Logger, TimeStampShape) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 11 is December and prints as 12.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 20;
  tm.tm_hour = 14;
  tm.tm_min = 41;
  tm.tm_sec = 28;
  // timegm reads the fields as UTC. With TZ set to UTC above, the hour stays 14 whichever zone the
  // machine uses. The 5 ms must print padded, as 005.
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(5);
  EXPECT_EQ(Logger::FormatTimeStamp(t), "[12-20 14:41:28.005] ");
}

TEST(Logger, BannersLinesAndTwoRuns) {
  TestSysroot root;
  // A regular file where the folder belongs is replaced by the folder.
  const fs::path folder = LogFile().parent_path();
  // Creates only the parent, leaving the folder's own name free for the regular file.
  fs::create_directories(folder.parent_path());
  kestrio::test::WriteFile(folder, "not a folder");

  auto& log = Logger::Instance();
  KLOG("before init is lost");
  log.Init("kestrio_install");
  log.Init("kestrio_install");  // a second start while running does nothing
  EXPECT_EQ(log.path(), sysroot::Join(*sysroot::SpecialFolderW(sysroot::Folder::Temp), u"Zanthem\\Kestrio\\kestrio_install.log"));
  Named();
  KLOG("wide {}", utils::WideToUtf8(u"中文"));
  KLOG("no arguments");
  log.Uninit();
  KLOG("after uninit is lost");
  log.Init("kestrio_install");
  KLOG("second run");
  log.Uninit();

  const std::string text = ReadFile(LogFile());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("is lost"), std::string::npos);
  const auto lines = Lines(text);
  const std::string rule(65, '=');
  // Run 1 gives 9 lines and run 2 gives 7: two empty lines, the rule, the start line, one message,
  // the end line and the rule.
  ASSERT_EQ(lines.size(), 16u) << text;
  const std::regex stamp(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(Logger::CurrentThreadId());
  // Run 1: two empty lines, the rule, the start line, three lines, the end line, the rule.
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], rule);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]  log start)"))) << lines[3];
  // After the stamp comes the thread id, a dot and the process id, then the function name.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\[[^\]]+\] \[)" + tid + "\\." + pid + R"(\]\[Named\]: value 42 and text)")))
      << lines[4];
  EXPECT_NE(lines[5].find("][TestBody]: wide 中文"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("][TestBody]: no arguments"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(\[[^\]]+\]  log end)"))) << lines[7];
  EXPECT_EQ(lines[8], rule);
  // Run 2 follows the first run's end banner.
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[11], rule);
  EXPECT_NE(lines[13].find("second run"), std::string::npos);
  EXPECT_EQ(lines[15], rule);
  // The indexes of the stamped lines; empty lines and rules carry no stamp.
  for (int i : {3, 4, 5, 6, 7, 12, 13, 14}) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(lines[i], m, stamp) && m.position(0) == 0) << lines[i];
  }
}

TEST(Logger, ManyThreadsLoseNothingAtUninit) {
  TestSysroot root;
  auto& log = Logger::Instance();
  log.Init("kestrio_install");
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The texts all differ on purpose: repeats of one line may be counted instead of written,
      // which would break the total below.
      for (int i = 0; i < kLines; ++i) KLOG("t{} line {}", t, i);
    });
  // All threads must end before Uninit, since a line logged after it is lost.
  for (auto& th : threads) th.join();
  log.Uninit();

  const auto lines = Lines(ReadFile(LogFile()));
  // The line number expected next from each thread. The threads may interleave, but a gap, a
  // repeat or a swap within one thread shows at once.
  std::vector<int> next(kThreads, 0);
  std::string last_stamp;
  int count = 0;
  for (const auto& l : lines) {
    // Banners and rules lack this text and are skipped.
    auto pos = l.find("]: t");
    if (pos == std::string::npos) continue;
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + pos, "]: t%d line %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]) << "lines of one thread stay in order";
    next[t] = i + 1;
    // The first 20 characters are the stamp up to its closing bracket. Its fields have fixed
    // widths and leading zeros, so within a year text order is time order.
    const std::string stamp = l.substr(0, 20);
    EXPECT_LE(last_stamp, stamp) << "lines enter the file in time-stamp order";
    last_stamp = stamp;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_NE(lines.back().find('='), std::string::npos);
}

TEST(Logger, BadRuntimeFormatIsLoggedNotThrown) {
  TestSysroot root;
  auto& log = Logger::Instance();
  log.Init("kestrio_install");
  // fmt::runtime puts the format check off until run time, where the open brace is an error. The
  // raw format text must then be logged in place of the formatted one.
  log.Log(fmt::runtime("broken {"), SourceLocation{1, 0, __FILE__, "Caller"}, 7);
  log.Uninit();
  EXPECT_NE(ReadFile(LogFile()).find("[Caller]: broken {"), std::string::npos);
}

TEST(Logger, UnopenableFileIsSilent) {
  TestSysroot root;
  // A folder where the file belongs: the open fails, the logger runs on and writes no end banner.
  fs::create_directories(LogFile());
  auto& log = Logger::Instance();
  log.Init("kestrio_install");
  KLOG("goes nowhere");
  log.Uninit();
  // The folder must survive: a file in the folder's place is replaced, but a folder in the file's
  // place is not.
  EXPECT_TRUE(fs::is_directory(LogFile()));
}

namespace {

// Checks lead bytes and continuation bytes only, not overlong forms or surrogates. That is enough
// to find a character cut in two.
bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE4, the first byte of 中, has the high half 0xE and so 3
    // bytes. A continuation byte in this place gives 0 and fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// One call site, as a failing receive loop has.
void ReceiveFailed() { KLOG("ipc receive on channel {} failed: {}", "50002", "malformed packet"); }

}  // namespace

TEST(Logger, NoLineIsLongerThanTheCapAndACutKeepsUtf8Whole) {
  // Wherever the cut falls inside a three-byte character, it moves to the character's start.
  for (size_t pad = 0; pad < 3; ++pad) {
    // Zero to two bytes in front shift the three-byte characters, so the limit meets them at each
    // possible offset.
    std::string line = std::string(pad, 'x');
    for (int i = 0; i < 3000; ++i) line += "中";
    const std::string cut = Logger::CutLine(line);
    EXPECT_LE(cut.size(), Logger::kMaxLineBytes) << pad;
    EXPECT_TRUE(ValidUtf8(cut)) << pad;
    // The note gives the size of the uncut line, 9000 bytes plus the padding, and must itself fit
    // under the cap.
    EXPECT_NE(cut.find(" [... cut, " + std::to_string(line.size()) + " bytes in all]"), std::string::npos) << pad;
    EXPECT_EQ(line.compare(0, cut.find(" [... cut"), cut, 0, cut.find(" [... cut")), 0) << "the kept part is the start";
  }
  EXPECT_EQ(Logger::CutLine("short"), "short");

  // A 900 KB text (say a channel block's version) logged as it came.
  TestSysroot root;
  auto& log = Logger::Instance();
  log.Init("kestrio_install");
  std::string huge;
  while (huge.size() < 900'000) huge += "version ünïcode ";
  KLOG("install version: {}", huge);
  KLOG("after");
  log.Uninit();
  const auto lines = Lines(ReadFile(LogFile()));
  bool seen = false;
  for (const auto& l : lines) {
    // The cap covers the whole line in the file, with its stamp, ids and function name.
    EXPECT_LE(l.size(), Logger::kMaxLineBytes);
    EXPECT_TRUE(ValidUtf8(l));
    if (l.find("]: install version: version ünïcode") != std::string::npos) {
      seen = true;
      EXPECT_NE(l.find("bytes in all]"), std::string::npos) << l.substr(l.size() - 60);
    }
  }
  EXPECT_TRUE(seen);
  // Counted from the end: the message, the end line, the rule. The huge line must not cost the one
  // after it.
  EXPECT_NE(lines[lines.size() - 3].find("]: after"), std::string::npos);
}

TEST(Logger, AFloodOfOneLineFromManyThreadsIsCountedNotWritten) {
  TestSysroot root;
  auto& log = Logger::Instance();
  log.Init("kestrio_install");
  constexpr int kThreads = 8, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) ReceiveFailed();
    });
  for (auto& th : threads) th.join();
  KLOG("a different line is written");
  // After the window the line is written again, after the count of those left out.
  std::this_thread::sleep_for(Logger::kRepeatWindow + std::chrono::milliseconds(100));
  ReceiveFailed();
  log.Uninit();

  const std::string text = ReadFile(LogFile());
  // Written in full, the 40,000 lines would take more than 2 MB.
  EXPECT_LT(text.size(), 20'000u) << "the log stays small";
  const auto lines = Lines(text);
  const std::string line = "]: ipc receive on channel 50002 failed: malformed packet";
  const std::string count = "]: ([0-9]+) more of this line left out: ipc receive on channel 50002 failed: malformed packet$";
  uint64_t written = 0, left_out = 0;
  int counts = 0;
  bool different = false;
  for (const auto& l : lines) {
    std::smatch m;
    // Compares the line's end only, as stamp and thread id differ from line to line.
    if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0 &&
        l.find("left out") == std::string::npos) {
      ++written;
    } else if (std::regex_search(l, m, std::regex(count))) {
      left_out += std::stoull(m[1]);
      ++counts;
    }
    different = different || l.find("a different line is written") != std::string::npos;
  }
  EXPECT_TRUE(different);
  EXPECT_GE(counts, 1);
  // An upper bound and not an exact number, since a flood that outlasts the window may write the
  // line again.
  EXPECT_LE(written, 30u) << text;
  // 8 threads with 5000 lines each, plus the one call after the window: 40,001.
  EXPECT_EQ(written + left_out, static_cast<uint64_t>(kThreads) * kLines + 1) << "every line is written or counted";
  // The last line of the flood, after the window, follows a count line.
  size_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(line) != std::string::npos && lines[i].find("left out") == std::string::npos) last = i;
  // Index 0 would mean that no such line was found, and last - 1 below would wrap round.
  ASSERT_GT(last, 0u);
  EXPECT_NE(lines[last - 1].find("more of this line left out"), std::string::npos) << lines[last - 1];
}
