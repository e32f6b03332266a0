// Tools started with redirected standard streams: real children (sh, cat) fed through a pipe,
// read back through a pipe or a file, their signal state, their process group and its kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "support/process_util.h"
#include "support/test_sysroot.h"

namespace {

using namespace std::chrono_literals;
using kestrio::test::ProcessState;
using kestrio::test::ReadFile;
using kestrio::test::TestSysroot;
using kestrio::test::WaitUntilGone;
using process::ChildOptions;
using process::ChildStream;

// Everything until end of file (or until the first newline, with line).
std::string ReadAll(int fd, bool line = false) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, line ? 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (line && out.back() == '\n') return out;
  }
}

// Not running any more: gone, or a zombie waiting for a parent that is not us.
bool EndsWithin(int pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const char state = ProcessState(pid);
    if (state == 0 || state == 'Z') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(StartChild, StdinIsFedAndStdoutReadThroughPipes) {
  // More than a pipe holds, so that feeding and reading must go on side by side.
  std::string text;
  for (int k = 0; text.size() < (1u << 20); ++k) text += "line " + std::to_string(k) + "\n";
  ChildOptions options;
  options.in = ChildStream::Pipe();
  options.out = ChildStream::Pipe();
  process::Child child;
  ASSERT_EQ(process::StartChild({"cat"}, options, &child), 0);
  ASSERT_TRUE(child.started());
  EXPECT_GE(child.stdin_fd(), 0);
  EXPECT_EQ(child.stderr_fd(), -1);
  std::thread feeder([&] {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(child.stdin_fd(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    child.CloseStdin();
  });
  const std::string echoed = ReadAll(child.stdout_fd());
  feeder.join();
  EXPECT_EQ(echoed, text);
  const process::ChildEnd end = child.Wait(60s);
  EXPECT_TRUE(end.reaped);
  EXPECT_FALSE(end.killed);
  EXPECT_EQ(end.exit_code(), 0);
}

TEST(StartChild, EachStreamGoesWhereTheOptionsSay) {
  TestSysroot root;
  const auto file = root.path() / "out.txt";
  struct Case {
    const char* name;
    const char* script;
    ChildStream out, err;
    bool to_file;
    const char* expected;
    int exit_code;
  };
  // /proc/self in these scripts is the shell itself; readlink shows what the child got.
  const Case cases[] = {
      {"stdin and stderr default to /dev/null", "readlink /proc/self/fd/0 /proc/self/fd/2; exit 7",
       ChildStream::Pipe(), ChildStream::Null(), false, "/dev/null\n/dev/null\n", 7},
      {"stderr joins stdout", "echo out; echo err >&2", ChildStream::Pipe(), ChildStream::AsStdout(), false,
       "out\nerr\n", 0},
      {"stderr to null leaves stdout alone", "echo out; echo err >&2", ChildStream::Pipe(), ChildStream::Null(),
       false, "out\n", 0},
      {"stdout to the caller's file", "echo to-file; echo err >&2", ChildStream::Null(), ChildStream::Null(), true,
       "to-file\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    int fd = -1;
    ChildOptions options;
    options.out = c.out;
    options.err = c.err;
    if (c.to_file) {
      fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      options.out = ChildStream::Fd(fd);
    }
    process::Child child;
    ASSERT_EQ(process::StartChild({"/bin/sh", "-c", c.script}, options, &child), 0);
    if (fd >= 0) ::close(fd);
    const std::string got = c.to_file ? "" : ReadAll(child.stdout_fd());
    EXPECT_EQ(child.Wait(60s).exit_code(), c.exit_code);
    EXPECT_EQ(c.to_file ? ReadFile(file) : got, c.expected);
  }
}

TEST(StartChild, ChildStartsWithACleanSignalStateAndOnlyTheDescriptorsItIsGiven) {
  // This thread blocks one signal and ignores another; neither reaches the child.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);
  // An inheritable descriptor of ours.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const std::string script = "grep -E '^Sig(Blk|Ign):' /proc/self/status; [ -e /proc/self/fd/" +
                             std::to_string(stray) + " ] && echo kept || echo closed";
  for (bool close_other_fds : {false, true}) {
    SCOPED_TRACE(close_other_fds);
    ChildOptions options;
    options.out = ChildStream::Pipe();
    options.close_other_fds = close_other_fds;
    process::Child child;
    ASSERT_EQ(process::StartChild({"/bin/sh", "-c", script}, options, &child), 0);
    const std::string got = ReadAll(child.stdout_fd());
    EXPECT_EQ(child.Wait(60s).exit_code(), 0);
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    char fd_state[16] = {};
    ASSERT_EQ(std::sscanf(got.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n%15s", &blocked, &ignored, fd_state), 3) << got;
    // Signals 1 to 31; the C library's start of a child leaves its own real-time signals ignored.
    EXPECT_EQ(blocked & 0x7fffffffull, 0u) << got;
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << got;
    EXPECT_STREQ(fd_state, close_other_fds ? "closed" : "kept");
  }
  ::close(stray);
  ::sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(StartChild, AtTheLimitTheChildIsKilledAndWithKillGroupEverythingItStarted) {
  for (bool kill_group : {false, true}) {
    SCOPED_TRACE(kill_group);
    ChildOptions options;
    options.out = ChildStream::Pipe();
    options.own_group = true;
    process::Child child;
    ASSERT_EQ(process::StartChild({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, options, &child), 0);
    const int sleeper = std::stoi(ReadAll(child.stdout_fd(), true));
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_EQ(::getpgid(sleeper), child.pid());
    const process::ChildEnd end = child.Wait(200ms, kill_group);
    EXPECT_TRUE(end.killed);
    EXPECT_TRUE(end.reaped);
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL);
    EXPECT_EQ(end.exit_code(), -1);
    if (kill_group) {
      EXPECT_TRUE(EndsWithin(sleeper, 30s));
    } else {
      EXPECT_NE(ProcessState(sleeper), 0) << "only the child itself is killed";
      EXPECT_NE(ProcessState(sleeper), 'Z');
      ::kill(sleeper, SIGKILL);
    }
    // Once reaped, a second kill signals nobody and reports the same end.
    EXPECT_TRUE(child.Kill(true).killed);
  }
}

TEST(StartChild, StartErrorsAndChildrenNobodyWaitsFor) {
  process::Child child;
  ChildOptions piped;
  piped.in = ChildStream::Pipe();
  piped.out = ChildStream::Pipe();
  EXPECT_EQ(process::StartChild({"kestrio-no-such-program"}, piped, &child), ENOENT);
  EXPECT_FALSE(child.started());
  EXPECT_EQ(child.stdin_fd(), -1);
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_EQ(process::StartChild({}, piped, &child), EINVAL);
  ChildOptions bad;
  bad.out = ChildStream::AsStdout();
  EXPECT_EQ(process::StartChild({"true"}, bad, &child), EINVAL);

  // A child dropped without a wait does not stay a zombie.
  int pid = 0;
  {
    process::Child dropped;
    ASSERT_EQ(process::StartChild({"true"}, {}, &dropped), 0);
    pid = dropped.pid();
  }
  EXPECT_TRUE(WaitUntilGone(pid)) << "state " << ProcessState(pid);
}

}  // namespace
