// The crash logger in child processes that really fault: exactly one crash line in the log with
// the Windows code and the instruction address, then the default action (or the handler that was
// there before); nothing once the logger has ended.
#include "tool/crash_handler.h"

#include <signal.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::RunProgram;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;

namespace {

fs::path LogFile() {
  return sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) + "Zanthem\\Kestrio\\kestrio_install.log");
}

struct CrashLine {
  uint64_t code = 0;
  uint64_t address = 0;
};

std::vector<CrashLine> CrashLines(const std::string& log) {
  static const std::regex line(
      R"(^\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\]\[ExceptionHandler\]: Crash!!!, exception code: (\d+), exception address: 0x([0-9a-f]+)$)");
  std::vector<CrashLine> out;
  std::stringstream ss(log);
  std::string l;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back({std::stoull(m[1]), std::stoull(m[2], nullptr, 16)});
    else EXPECT_EQ(l.find("Crash!!!"), std::string::npos) << "malformed: " << l;
  }
  return out;
}

}  // namespace

TEST(CrashLogger, LineFormatAndCodes) {
  char buf[256];
  // 2026-12-20 14:41:28.005 UTC, shown one hour east.
  const int64_t ms = 1797777688005LL;
  const size_t n = feedback::FormatCrashLine(buf, sizeof buf, ms, 3600, 12, 34, 3221225477u, 0x7f00deadbeefULL);
  EXPECT_EQ(std::string(buf, n),
            "[12-20 15:41:28.005] [12.34][ExceptionHandler]: Crash!!!, exception code: 3221225477, "
            "exception address: 0x7f00deadbeef\n");
  EXPECT_EQ(feedback::FormatCrashLine(buf, 40, ms, 0, 1, 2, 5, 0), 0u);  // too small: nothing

  const struct {
    int sig, code;
    uint32_t want;
  } codes[] = {
      {SIGSEGV, SEGV_MAPERR, 3221225477u}, {SIGBUS, BUS_ADRERR, 0xC0000006u}, {SIGILL, ILL_ILLOPC, 0xC000001Du},
      {SIGFPE, FPE_INTDIV, 0xC0000094u},   {SIGFPE, FPE_FLTINV, 0xC0000090u}, {SIGTRAP, 0, 0x80000003u},
  };
  for (const auto& c : codes) EXPECT_EQ(feedback::ExceptionCodeOfSignal(c.sig, c.code), c.want) << c.sig;
}

TEST(CrashLogger, FaultingChildren) {
  const struct {
    const char* mode;
    size_t lines;
    int exit_code;
    uint64_t code;
  } cases[] = {
      {"null", 1, 128 + SIGSEGV, 3221225477u},
      {"overflow", 1, 128 + SIGSEGV, 3221225477u},
      {"after-end", 0, 128 + SIGSEGV, 0},
      {"recovered", 1, 0, 3221225477u},  // handled further up: still one line
      {"terminate", 1, 128 + SIGABRT, 0xE06D7363u},
      {"trap", 1, 128 + SIGTRAP, 0x80000003u},  // the trap is raised again, not let go on
      {"thread-overflow", 1, 128 + SIGSEGV, 3221225477u},  // on a thread of the program's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TestSysroot root;
    ScopedEnv env;
    // The sanitizers' own fault handlers would end the child before the default action.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.Set("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0"
                                ":use_sigaltstack=0");  // and the stacks are the program's own
    const auto r = RunProgram(FixturePath("feedback_child"), {c.mode}, 60000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    const std::string log = ReadFile(LogFile());
    const auto lines = CrashLines(log);
    ASSERT_EQ(lines.size(), c.lines) << log;
    if (c.lines == 1) {
      EXPECT_EQ(lines[0].code, c.code);
      EXPECT_NE(lines[0].address, 0u);
    }
    if (std::string(c.mode) == "recovered") {
      EXPECT_NE(r.output.find("recovered"), std::string::npos);
    }
    EXPECT_EQ(r.output.find("went on"), std::string::npos);
  }
}
