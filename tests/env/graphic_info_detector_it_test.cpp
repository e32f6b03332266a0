// The detector on this machine's own graphics stack (Mesa through EGL, and GLX under Xvfb), the
// project's report tool over fixture display cards, and processes that use the process-wide
// detector under the store client's name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/paths_config.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "env/graphic_info_detector.h"
#include "platform/graphics/graphics.h"
#include "platform/probe/probe.h"
#include "platform/sysroot/sysroot.h"
#include "support/drm_cards.h"
#include "support/host_tree.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

extern char** environ;

namespace fs = std::filesystem;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;

namespace {

// The detector caches its OpenGL facts under a key for each executable name, so the name given
// here must match the exe_name of the detector under test.
std::u16string OpenglKey(const std::u16string& exe) {
  return PathsConfig::Instance().EnvKey() + u"\\GraphicInfo\\" + exe;
}

// The default text tells a value that was not written from one stored as empty text.
std::string RegText(const std::u16string& key, std::u16string_view name) {
  return utils::WideToUtf8(utils::RegReadString(HKEY_LOCAL_MACHINE, key, name, u"<absent>"));
}

// A driver with fixed texts, so that the card matching does not depend on the machine's own GPU.
// It accepts core profiles up to 4.6, which is 4 * 10 + 6 = 46.
class FixedGl : public graphics::GlContext {
 public:
  explicit FixedGl(graphics::GlStrings s) : s_(std::move(s)) {}
  const char* Api() const override { return "fixed"; }
  bool HasCreateContextAttribs() const override { return true; }
  bool TryCoreProfile(int major, int minor) override { return major * 10 + minor <= 46; }
  graphics::GlStrings Strings() const override { return s_; }

 private:
  graphics::GlStrings s_;
};

// An Xvfb server on a free display, for as long as the object lives.
class Xvfb {
 public:
  // With -displayfd the server picks a free display itself and writes its number and a newline to
  // the pipe. On every failure display_ stays empty, which the test takes as a reason to skip.
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // only the write end goes to the server
    // The server gets the write end as a number in its arguments, so that descriptor must stay
    // open across the spawn and is not marked close-on-exec.
    const std::string fd = std::to_string(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The number may arrive in pieces, so reading goes on until the newline or for ten seconds.
    // The short poll below lets the deadline be checked again while the server is silent.
    while (std::chrono::steady_clock::now() < until && number.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // Zero means that the server closed its end before a full line came. This can be seen only
      // because the parent has closed its own copy of the write end.
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Without the newline the number could be cut short, so it is not used. For example "99\n"
    // gives ":99".
    if (auto nl = number.find('\n'); nl != std::string::npos) display_ = ":" + number.substr(0, nl);
  }
  ~Xvfb() {
    // The test for a positive pid matters: kill with pid 0 would signal the whole process group of
    // the test. The wait after the signal reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// The ASSERT lines guard the dereferences below them, but as this is a helper they return only
// from here and the calling test goes on.
void ExpectPlausibleFacts(const graphics::GlStrings& s) {
  ASSERT_TRUE(s.vendor && s.renderer && s.version);
  EXPECT_FALSE(s.vendor->empty());
  EXPECT_FALSE(s.renderer->empty());
  ASSERT_FALSE(s.version->empty());
  EXPECT_TRUE(s.version->front() >= '1' && s.version->front() <= '9') << *s.version;
}

}  // namespace

TEST(GraphicInfoOnThisMachine, HeadlessProbeStoresTheDriversFacts) {
  TestSysroot root;
  ScopedEnv env;
  // With neither display variable set the context has to come from EGL, which the Api check below
  // confirms.
  env.Unset("DISPLAY");
  env.Unset("WAYLAND_DISPLAY");
  PathsConfig::Instance().Init(u"Kestrio");
  graphics::GlStrings direct;
  {
    // The scope ends the direct context before the detector opens one of its own. Its texts are
    // kept in direct as the values to compare with.
    auto gl = graphics::OpenGlContext();
    if (!gl) GTEST_SKIP() << "EGL cannot make an OpenGL context on this machine";
    EXPECT_STREQ(gl->Api(), "EGL");
    EXPECT_TRUE(gl->HasCreateContextAttribs());
    EXPECT_TRUE(gl->TryCoreProfile(3, 2));
    // No such OpenGL version exists, so this shows that a refusal is reported and not every
    // request is granted.
    EXPECT_FALSE(gl->TryCoreProfile(9, 9));
    direct = gl->Strings();
  }
  ExpectPlausibleFacts(direct);

  GraphicInfoDetector::Environment e;
  e.exe_name = u"KestrioInstaller.exe";
  GraphicInfoDetector d(e);
  d.WaitFetched();
  const GraphicInfo i = d.Info();
  std::cout << "opengl: [" << i.opengl_vendor << "] [" << i.opengl_renderer << "] [" << i.opengl_version << "] core "
            << i.opengl_major_version << "." << i.opengl_minor_version << " vendor " << i.vendor << "\n";
  EXPECT_EQ(i.opengl_vendor, *direct.vendor);
  EXPECT_EQ(i.opengl_renderer, *direct.renderer);
  // The detector keeps the version up to the first blank: "4.5 (Compatibility Profile) Mesa" gives
  // "4.5". If there is no blank, find gives npos and substr takes the whole text.
  EXPECT_EQ(i.opengl_version, direct.version->substr(0, direct.version->find(' ')));
  EXPECT_GE(i.opengl_major_version * 10 + i.opengl_minor_version, 32);
  EXPECT_EQ(i.vendor, GraphicInfoDetector::VendorNormalize(i.opengl_vendor, i.opengl_renderer));
  if (i.opengl_renderer.find("llvmpipe") != std::string::npos) {
    // Mesa's software rasteriser: core 4.5, and the same number for the compatibility context.
    EXPECT_EQ(i.opengl_major_version, 4);
    EXPECT_EQ(i.opengl_minor_version, 5);
    EXPECT_EQ(i.opengl_version, "4.5");
    EXPECT_EQ(i.vendor, "UNKNOWN");
  }
  // The registry must hold the same facts that Info returned, the texts as strings and the two
  // version numbers as 64-bit values.
  const std::u16string key = OpenglKey(u"KestrioInstaller.exe");
  EXPECT_EQ(RegText(key, u"OpenglVendor"), i.opengl_vendor);
  EXPECT_EQ(RegText(key, u"OpenglRenderer"), i.opengl_renderer);
  EXPECT_EQ(RegText(key, u"OpenglVersion"), i.opengl_version);
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"OpenglMajorVersion").value_or(0),
            static_cast<uint64_t>(i.opengl_major_version));
  EXPECT_EQ(utils::RegReadQword(HKEY_LOCAL_MACHINE, key, u"OpenglMinorVersion").value_or(0),
            static_cast<uint64_t>(i.opengl_minor_version));
}

TEST(GraphicInfoOnThisMachine, GlxUnderAnXServer) {
  // Declared before the context, so the server outlives it even if an assertion leaves the test
  // early.
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ScopedEnv env;
  env.Set("DISPLAY", x.display());
  auto gl = graphics::OpenGlContext();
  ASSERT_TRUE(gl) << "no GLX context on " << x.display();
  EXPECT_STREQ(gl->Api(), "GLX");
  EXPECT_TRUE(gl->HasCreateContextAttribs());
  EXPECT_TRUE(gl->TryCoreProfile(3, 2));
  EXPECT_FALSE(gl->TryCoreProfile(9, 9));  // the X error of a refused version does not end the process
  ExpectPlausibleFacts(gl->Strings());
  // The GLX context is let go while its server still runs and before DISPLAY names another one.
  gl.reset();
  // A display that is not there falls back to headless EGL.
  env.Set("DISPLAY", ":4999");
  auto fallback = graphics::OpenGlContext();
  // A machine without EGL may give no context here, which is not a failure. What matters is that a
  // context, if there is one, is not GLX.
  if (fallback) {
    EXPECT_STREQ(fallback->Api(), "EGL");
  }
}

TEST(GraphicInfoOnThisMachine, TheReportToolOverFixtureCards) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Kestrio");
  kestrio::test::HostTree tree(root.path() / "host");
  // The Intel card below has no module version, so this kernel release is what the report shows as
  // its driver version. The NVIDIA card has one, 535.154.05, and shows that.
  tree.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  kestrio::test::AddDrmCard(tree, {.number = 0, .slot = "0000:00:02.0", .vendor_id = 0x8086, .device_id = 0x9a49,
                                   .driver = "i915", .module = "i915"});
  kestrio::test::AddDrmCard(tree, {.number = 1, .slot = "0000:01:00.0", .vendor_id = 0x10de, .device_id = 0x2484,
                                   .driver = "nvidia", .module = "nvidia", .module_version = "535.154.05"});
  root.SetMachine("host_roots", {{"sys", "host/sys"}, {"proc", "host/proc"}});
  root.SetSetting("dxdiag_program", kestrio::test::BinPath("dxdiag").string());

  GraphicInfoDetector::Environment e;
  e.exe_name = u"KestrioStore.exe";
  e.open_gl = [] {
    return std::make_unique<FixedGl>(
        graphics::GlStrings{"NVIDIA Corporation", "NVIDIA GeForce RTX 3070/PCIe/SSE2", "4.6.0 NVIDIA 535.154.05"});
  };
  {
    GraphicInfoDetector d(e);
    d.WaitFetched();
  }  // waits for the report run
  // This detector does not probe. What it returns was read from the registry, so the checks cover
  // what the first one stored as well as what it found.
  const GraphicInfo i = GraphicInfoDetector(e).Info();
  EXPECT_EQ(i.opengl_version, "4.6.0");
  EXPECT_EQ(i.vendor, "NVIDIA");
  // The blank in front is part of the value, because the parser keeps the text after the colon as
  // it stands.
  EXPECT_EQ(i.opengl_driver_version, " 535.154.05");
  EXPECT_EQ(i.opengl_driver_publish_date, " Unknown");
  EXPECT_EQ(i.second_gc_renderer, " Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]");
  EXPECT_EQ(i.second_gc_vendor, " Intel Corporation");
  EXPECT_EQ(i.second_gc_driver_version, " 6.1.0-18-amd64");
  EXPECT_EQ(i.graphic_card_count, 2);
  const fs::path report =
      sysroot::ToNative(PathsConfig::Instance().TempSubDir(TempDirKind::kRoot) + u"KestrioStore_dxdiag.log");
  EXPECT_NE(kestrio::test::ReadFile(report).find("Card name: NVIDIA Corporation GA104 [GeForce RTX 3070]"),
            std::string::npos);
}

TEST(GraphicInfoOnThisMachine, StoreProcessesUseTheProcessWideDetector) {
  TestSysroot root;
  PathsConfig::Instance().Init(u"Kestrio");
  ScopedEnv env;
  env.Unset("DISPLAY");
  const fs::path exe = root.path() / "store" / "KestrioStore.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kestrio::test::FixturePath("graphic_info_host"), exe);
  fs::permissions(exe, fs::perms::owner_all);
  root.SetSetting("dxdiag_program", kestrio::test::BinPath("dxdiag").string());
  const fs::path report =
      sysroot::ToNative(PathsConfig::Instance().TempSubDir(TempDirKind::kRoot) + u"KestrioStore_dxdiag.log");

  // A first start probes, and the report follows on its own thread.
  const probe::CaptureResult first =
      probe::RunCapture({exe.string(), "wait-report", report.string()}, std::chrono::seconds(60));
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const auto j = nlohmann::json::parse(first.output.substr(first.output.find('{')));
  EXPECT_TRUE(j["fetched"].get<bool>());
  EXPECT_NE(kestrio::test::ReadFile(report).find("Display Devices"), std::string::npos);
  const std::u16string key = OpenglKey(u"KestrioStore.exe");
  EXPECT_EQ(RegText(key, u"OpenglVersion"), j["opengl_version"].get<std::string>());
  if (!graphics::OpenGlContext()) GTEST_SKIP() << "EGL cannot make an OpenGL context on this machine";
  EXPECT_FALSE(j["opengl_vendor"].get<std::string>().empty());
  EXPECT_GE(j["opengl_major_version"].get<int>(), 3);

  // Leaving while the report tool still runs, and while the delayed task waits: the detector is
  // never torn down under its threads, so both exits are clean and prompt.
  root.SetSetting("dxdiag_program", kestrio::test::FixturePath("dxdiag_fixture").string());
  env.Set("KESTRIO_DXDIAG_SLEEP_MS", "1000");
  utils::RegDeleteTree(HKEY_CURRENT_USER, PathsConfig::Instance().product_key() + u"\\Duration");
  for (const char* state : {"report running", "delayed task waiting"}) {
    SCOPED_TRACE(state);
    const auto t0 = std::chrono::steady_clock::now();
    const probe::CaptureResult r = probe::RunCapture({exe.string(), "exit"}, std::chrono::seconds(60));
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  }
}
