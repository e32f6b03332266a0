// A silent install on a machine whose $DISPLAY names an X server that misbehaves: one that accepts
// and never answers (a stopped server), and one that drops the connection in the middle of the
// screen or OpenGL probe. The install never depends on the display: it ends with its normal exit
// code within a bound, and the log says which probe gave up and why.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "support/fake_x_server.h"
#include "support/packed_run_test.h"
#include "support/run_program.h"
#include "support/xvfb.h"

namespace kestrio::test {
namespace {

namespace fs = std::filesystem;

// A whole install takes a few seconds and the probes at most their limits (3 s and 5 s, side by
// side) more; a run that hangs on the display is killed here.
constexpr int kBoundMs = 45000;

class SilentRunDisplayTest : public PackedRunTest {
 protected:
  SilentRunDisplayTest() { channel_install_mode_ = 2; }

  // The packed install under display; its result within the bound.
  ProgramResult Install(const std::string& display) {
    ServeList({StorePackage(), Package("QuorBox", 2, {{"box.bin", "box"}})});
    const fs::path exe = Packed(Channel({{"pullup_type", 0}}));
    env_.Set("DISPLAY", display);
    return RunProgram(exe, {"--disable-self-update", "0"}, kBoundMs);
  }

  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool Installed() const {
    return !utils::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zanthem\\Kestrio", u"Version", u"").empty();
  }
};

TEST_F(SilentRunDisplayTest, AMuteDisplayCostsTheProbesTheirLimitsOnly) {
  MuteXServer x;
  ASSERT_FALSE(x.display().empty());
  const auto run = Install(x.display());
  ASSERT_FALSE(run.timed_out) << "the install hung on the display\n" << run.output << Log();
  EXPECT_EQ(run.exit_code, 0) << run.output << Log();
  EXPECT_TRUE(Installed()) << Log();
  EXPECT_TRUE(LogHas("screen probe: the display did not answer within 3000 ms")) << Log();
  EXPECT_TRUE(LogHas("opengl probe: the display did not answer within 5000 ms")) << Log();
}

TEST_F(SilentRunDisplayTest, AMuteDisplayWithAFreshOpenglCache) {
  // The last OpenGL probe was a minute ago: only the screen is asked.
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  utils::RegWriteQword(HKEY_CURRENT_USER, PathsConfig::Instance().product_key() + u"\\Duration",
                       u"FetchOpenglInfoKestrioInstaller.exe", now - 60'000);
  MuteXServer x;
  ASSERT_FALSE(x.display().empty());
  const auto run = Install(x.display());
  ASSERT_FALSE(run.timed_out) << "the install hung on the display\n" << run.output << Log();
  EXPECT_EQ(run.exit_code, 0) << run.output << Log();
  EXPECT_TRUE(LogHas("screen probe: the display did not answer within 3000 ms")) << Log();
  EXPECT_FALSE(LogHas("opengl probe")) << Log();
}

// Where the server cuts the connection: bytes of its answers after the connection setup.
class SilentRunBrokenDisplayTest : public SilentRunDisplayTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SilentRunBrokenDisplayTest, ABrokenConnectionFailsTheProbeNotTheRun) {
  env_.Unset("DISPLAY");  // saved before the server's start points it at a server that goes with the test
  XvfbServer real;
  ASSERT_TRUE(real.Start()) << real.error();
  BreakingXServer x(real.display(), GetParam());
  ASSERT_FALSE(x.display().empty());
  const auto run = Install(x.display());
  ASSERT_FALSE(run.timed_out) << run.output << Log();
  EXPECT_EQ(run.exit_code, 0) << run.output << Log();
  EXPECT_TRUE(Installed()) << Log();
  EXPECT_GT(x.cuts(), 0);
  EXPECT_TRUE(LogHas("probe: the display broke the connection")) << Log();
}

INSTANTIATE_TEST_SUITE_P(CutAfter, SilentRunBrokenDisplayTest, ::testing::Values(size_t{0}, size_t{32}, size_t{4096}));

}  // namespace
}  // namespace kestrio::test
