// The clipboard copy on a real X server: the text is still there, exactly, after the process that
// copied it has ended; without a display the copy is skipped with a log line.
#include <string>

#include <gtest/gtest.h>

#include "platform/sysroot/sysroot.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"
#include "support/xvfb.h"

using kestrio::test::FixturePath;
using kestrio::test::ReadFile;
using kestrio::test::RunProgram;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;
using kestrio::test::Xvfb;

namespace {

std::string LogText() {
  return ReadFile(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) + "Zanthem\\Kestrio\\kestrio_install.log"));
}

}  // namespace

TEST(Clipboard, DiagnosisDetailsOutliveTheProcess) {
  TestSysroot root;
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ScopedEnv env;
  env.Set("DISPLAY", x.display());
  const std::string remote = "kestrio/diagnosis/2026/12/26/0123456789abcdef0123456789abcdef/17671234567890123.7z";
  const auto r = RunProgram(FixturePath("feedback_child"), {"clipboard", remote}, 60000);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The copying process has ended; the selection is read from the server by another client.
  const auto out = RunProgram("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, 30000);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "Diagnosis Path: " + remote + "\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(LogText().find("no display"), std::string::npos);
}

TEST(Clipboard, WithoutADisplayTheCopyIsSkipped) {
  TestSysroot root;
  ScopedEnv env;
  env.Unset("DISPLAY");
  const auto r = RunProgram(FixturePath("feedback_child"), {"clipboard", "kestrio/x.7z"}, 60000);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(LogText().find("[CopyDiagnosisInfo]: no display: the diagnosis details are not put on the clipboard"),
            std::string::npos);
}
