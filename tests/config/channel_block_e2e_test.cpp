// The packaged installer reads its own channel block and command line end to end.
#include <gtest/gtest.h>

#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/sysroot/sysroot.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

using namespace kestrio::test;

TEST(ChannelBlockE2E, PackedInstallerAppliesBlockThenCommandLine) {
  TestSysroot root;
  const std::string json = R"({"channel_id":2999,"install_mode":1,"app_id":"com.demo.app"})";
  const auto packed = root.path() / "KestrioInstaller.exe";
  // The block is packed with 13 padding bytes and a lower-case digest, so the installer has to
  // strip the one and accept the other before any of the settings below can apply.
  auto pack = RunProgram(BinPath("kestrio-pack"), {"--in", BinPath("KestrioInstaller.exe").string(), "--out",
                                                    packed.string(), "--json", json, "--pad", "13",
                                                    "--lower-case-digest"});
  ASSERT_EQ(pack.exit_code, 0) << pack.output;

  // install_mode 1 asks for the main window; with no display it ends with exit code 104.
  ScopedEnv env;
  env.Unset("DISPLAY");
  // The packed copy gets 2999 from its block and 123 from the command line. "abc" is not a number,
  // so --mode leaves the block's install_mode of 1 in force.
  auto run = RunProgram(packed, {"--force-channel", "123", "--mode", "abc", "--disable-self-update", "1"});
  ASSERT_EQ(run.exit_code, 104) << run.output;

  // The child runs under the same system root, so its log is found there after it has ended.
  const std::string log = ReadFile(sysroot::ToNative(*sysroot::SpecialFolder(sysroot::Folder::Temp) +
                                                     "Zanthem\\Kestrio\\kestrio_install.log"));
  EXPECT_NE(log.find("[ForceChannel][Origin]:2999 [Force]: 123"), std::string::npos) << log;
  EXPECT_NE(log.find("[PullupType]: 1 [InstallMode]: 1"), std::string::npos) << "install_mode as the block set it";
  EXPECT_NE(log.find("[cmd]: "), std::string::npos);
  EXPECT_NE(log.find("--force-channel 123 --mode abc"), std::string::npos);
  EXPECT_NE(log.find(" log end"), std::string::npos);

  const std::u16string key = u"SOFTWARE\\Zanthem\\Kestrio";
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ChannelId"), 123u) << "a REG_QWORD of 123";
  // The stored source is the JSON alone, without the padding and without the command line's 123.
  EXPECT_EQ(utils::RegReadString(HKEY_LOCAL_MACHINE, key, u"InstallSource", u""), utils::Utf8ToWide(json));

  // kreg shows the same values.
  auto q = RunProgram(BinPath("kreg"), {"query", "HKLM\\SOFTWARE\\Zanthem\\Kestrio", "/v", "ChannelId"});
  EXPECT_NE(q.output.find("REG_QWORD"), std::string::npos) << q.output;
  // 0x7b is 123 in hexadecimal, read here by a separate process.
  EXPECT_NE(q.output.find("0x7b"), std::string::npos) << q.output;
}
