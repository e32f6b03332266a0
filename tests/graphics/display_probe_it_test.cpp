// The display probes in their child process: the screen and OpenGL facts of a real X server come
// back whole, and a server that never answers, a connection that breaks and a probe that crashes
// or hangs each cost only that probe, within its limit.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/display/display.h"
#include "platform/graphics/graphics.h"
#include "support/fake_x_server.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"
#include "support/xvfb.h"

using kestrio::test::BreakingXServer;
using kestrio::test::MuteXServer;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;
using kestrio::test::XvfbServer;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<graphics::CoreVersion> kVersions = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2},
                                                     {4, 1}, {4, 0}, {3, 3}, {3, 2}};

}  // namespace

TEST(ProbeChild, EachEndIsToldApart) {
  using display::ProbeEnd;
  struct Case {
    const char* name;
    std::function<bool(std::string*)> probe;
    ProbeEnd end;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"answer", [](std::string* out) { *out = "42 x"; return true; }, ProbeEnd::kAnswered, "42 x"},
      {"nothing", [](std::string*) { return false; }, ProbeEnd::kAnswered, std::nullopt},
      {"crash", [](std::string*) -> bool { ::raise(SIGKILL); return true; }, ProbeEnd::kFailed, std::nullopt},
      {"hang", [](std::string*) -> bool { for (;;) ::pause(); }, ProbeEnd::kTimedOut, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    const display::ChildAnswer a = display::RunInChild(c.probe, std::chrono::milliseconds(1000));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(a.end, c.end);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(ProbeChild, HoldsNoDescriptorOfThisProcess) {
  // A pipe of ours: its reader sees the end as soon as we close our writer, unless a probe child
  // still holds a copy (as another probe's answer pipe would be held).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread probe([] {
    display::RunInChild([](std::string*) { ::sleep(3); return false; }, std::chrono::milliseconds(5000));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the child is running
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const auto t0 = Clock::now();
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000)) << "the probe child holds our pipe";
  probe.join();
  ::close(fds[0]);
}

TEST(DisplayProbes, ARealServerAnswersInFull) {
  TestSysroot root;
  ScopedEnv env;
  env.Unset("DISPLAY");  // saved before the server's start points it at a server that goes with the test
  XvfbServer x;
  ASSERT_TRUE(x.Start()) << x.error();
  env.Set("DISPLAY", x.display());
  display::ProbeEnd end = display::ProbeEnd::kFailed;
  const auto screen = display::PrimaryScreen(&end);
  EXPECT_EQ(end, display::ProbeEnd::kAnswered);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 1280);
  EXPECT_EQ(screen->height, 1024);

  auto direct = graphics::OpenGlContext();
  if (!direct) GTEST_SKIP() << "no GLX on " << x.display();
  const graphics::GlStrings want = direct->Strings();
  int first = 0;
  for (const auto& v : kVersions)
    if (direct->TryCoreProfile(v.major, v.minor)) {
      first = v.major * 10 + v.minor;
      break;
    }
  direct.reset();
  auto gl = graphics::OpenGlContextBounded(kVersions, graphics::kGlProbeLimit, &end);
  EXPECT_EQ(end, display::ProbeEnd::kAnswered);
  ASSERT_TRUE(gl);
  EXPECT_STREQ(gl->Api(), "GLX");
  EXPECT_TRUE(gl->HasCreateContextAttribs());
  EXPECT_EQ(gl->Strings().vendor, want.vendor);
  EXPECT_EQ(gl->Strings().renderer, want.renderer);
  EXPECT_EQ(gl->Strings().version, want.version);
  int got = 0;
  for (const auto& v : kVersions)
    if (gl->TryCoreProfile(v.major, v.minor)) {
      got = v.major * 10 + v.minor;
      break;
    }
  EXPECT_EQ(got, first);
  EXPECT_FALSE(gl->TryCoreProfile(9, 9));
}

TEST(DisplayProbes, AMuteServerCostsEachProbeItsLimit) {
  TestSysroot root;
  MuteXServer x;
  ASSERT_FALSE(x.display().empty());
  ScopedEnv env;
  env.Set("DISPLAY", x.display());
  display::ProbeEnd end = display::ProbeEnd::kAnswered;
  auto t0 = Clock::now();
  EXPECT_FALSE(display::PrimaryScreen(&end));
  EXPECT_EQ(end, display::ProbeEnd::kTimedOut);
  EXPECT_LT(Clock::now() - t0, display::kScreenProbeLimit + std::chrono::seconds(3));
  t0 = Clock::now();
  EXPECT_FALSE(graphics::OpenGlContextBounded(kVersions, std::chrono::milliseconds(1500), &end));
  EXPECT_EQ(end, display::ProbeEnd::kTimedOut);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500) + std::chrono::seconds(3));
}

TEST(DisplayProbes, ABrokenConnectionFailsTheProbeOnly) {
  TestSysroot root;
  ScopedEnv env;
  env.Unset("DISPLAY");  // saved before the server's start points it at a server that goes with the test
  XvfbServer real;
  ASSERT_TRUE(real.Start()) << real.error();
  BreakingXServer x(real.display(), 0);
  ASSERT_FALSE(x.display().empty());
  env.Set("DISPLAY", x.display());
  display::ProbeEnd end = display::ProbeEnd::kAnswered;
  EXPECT_FALSE(display::PrimaryScreen(&end));
  EXPECT_EQ(end, display::ProbeEnd::kBroken);
  EXPECT_FALSE(graphics::OpenGlContextBounded(kVersions, graphics::kGlProbeLimit, &end));
  EXPECT_EQ(end, display::ProbeEnd::kBroken);
  EXPECT_GE(x.cuts(), 2);
}
