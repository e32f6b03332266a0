// The desktop opener started from argv, and, for a program run as root on behalf of a user, as
// that user: the recording opener reports the user id, HOME and its arguments through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "support/scoped_env.h"
#include "support/test_sysroot.h"

using kestrio::test::FixturePath;
using kestrio::test::ScopedEnv;
using kestrio::test::TestSysroot;

namespace {

class Recorder {
 public:
  Recorder() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // only the write end goes to the opener
    read_ = fds[0];
    write_ = fds[1];
    env_.Set("OPENER_RECORD_FD", std::to_string(write_));
  }
  ~Recorder() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  // The opener's line, without its line end; "" when none came within 30 s.
  std::string Line() {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    const size_t nl = out.find('\n');
    return nl == std::string::npos ? std::string() : out.substr(0, nl);
  }

 private:
  ScopedEnv env_;
  int read_ = -1;
  int write_ = -1;
};

}  // namespace

TEST(DesktopOpener, StartsTheOpenerFromArgv) {
  TestSysroot root;
  root.SetSetting("url_opener", FixturePath("opener_recorder").string());
  ScopedEnv env;
  env.Unset("SUDO_UID");
  env.Unset("PKEXEC_UID");
  Recorder rec;
  const char* home = std::getenv("HOME");
  ASSERT_EQ(process::OpenWithDesktop("https://example.test/a b?x=1&y=$(id)"), 0u);
  EXPECT_EQ(rec.Line(), std::to_string(::getuid()) + " " + (home ? home : "") + " https://example.test/a b?x=1&y=$(id)");

  root.SetSetting("url_opener", (root.path() / "no-such-opener").string());
  EXPECT_EQ(process::OpenWithDesktop("https://example.test/"), process::kErrorNoAssociation);
}

TEST(DesktopOpener, RunAsRootOpensAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  TestSysroot root;
  root.SetSetting("url_opener", FixturePath("opener_recorder").string());
  const struct {
    const char* var;
  } cases[] = {{"SUDO_UID"}, {"PKEXEC_UID"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    ScopedEnv env;
    env.Unset("SUDO_UID");
    env.Unset("PKEXEC_UID");
    env.Set(c.var, std::to_string(nobody->pw_uid));
    Recorder rec;
    ASSERT_EQ(process::OpenWithDesktop("https://example.test/page"), 0u);
    EXPECT_EQ(rec.Line(), std::to_string(nobody->pw_uid) + " " + nobody->pw_dir + " https://example.test/page");
  }
  // Root itself, or a text that is not a user id, opens as this process.
  ScopedEnv env;
  env.Unset("PKEXEC_UID");
  for (const char* v : {"0", "12x", ""}) {
    env.Set("SUDO_UID", v);
    Recorder rec;
    ASSERT_EQ(process::OpenWithDesktop("https://example.test/"), 0u);
    EXPECT_EQ(rec.Line().substr(0, 2), "0 ") << v;
  }
}
